#include "core/document_sizes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fotaro {
namespace {

TEST(DocumentSizes, RowsHaveTheStatedPixelsAndSizes) {
    const struct {
        const char* id;
        int width_px, height_px, dpi;
        double width_mm, height_mm;
    } cases[] = {
        {"id_card", 358, 441, 350, 25.98, 32.00}, {"social_security_card", 358, 441, 350, 25.98, 32.00},
        {"cet", 144, 192, 300, 12.19, 16.26},     {"chsi", 480, 640, 300, 40.64, 54.19},
        {"us_visa", 600, 600, 300, 50.80, 50.80}, {"passport", 390, 567, 300, 33, 48},
        {"one_inch", 295, 413, 300, 25, 35},      {"visa_51x51", 602, 602, 300, 51, 51},
    };
    for (const auto& c : cases) {
        const DocumentSize* size = find_document_size(c.id);
        ASSERT_TRUE(size) << c.id;
        EXPECT_EQ(size->width_px, c.width_px) << c.id;
        EXPECT_EQ(size->height_px, c.height_px) << c.id;
        EXPECT_EQ(size->dpi, c.dpi) << c.id;
        EXPECT_NEAR(size->width_mm, c.width_mm, 0.01) << c.id;
        EXPECT_NEAR(size->height_mm, c.height_mm, 0.01) << c.id;
    }
    std::set<std::string> ids;
    for (const DocumentSize& size : document_sizes()) EXPECT_TRUE(ids.insert(size.id).second) << size.id;
    EXPECT_EQ(find_document_size("nothing"), nullptr);
    const nlohmann::json rows = document_sizes_json();
    ASSERT_EQ(rows.size(), document_sizes().size());
    EXPECT_EQ(rows[0], (nlohmann::json{{"dpi", 350},
                                       {"height_mm", 32.0},
                                       {"height_px", 441},
                                       {"id", "id_card"},
                                       {"name", "身份证"},
                                       {"pixels_only", false},
                                       {"width_mm", 25.98},
                                       {"width_px", 358}}));
}

}  // namespace
}  // namespace fotaro
