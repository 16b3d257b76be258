// The catalogue and previews that ship in static/.
#include "core/atomic_file.h"
#include "core/image_check.h"
#include "core/storage.h"
#include "generation/preset_routes.h"
#include "generation/presets.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>

#include <set>

namespace fotaro::generation {
namespace {

class ShippedPresetsTest : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        set_preset_static_dir_for_tests(std::nullopt);
    }
    testing::RunningFrame frame{register_preset_routes};
};

TEST_F(ShippedPresetsTest, EveryOptionHasAPromptAndALocalPreviewThatPassesAcceptance) {
    const json catalogue = *preset_catalogue();
    const json answer = testing::body_of(frame.client().Get("/api/options"));
    std::set<std::string> ids;
    for (const json& category : answer["categories"]) ids.insert(category["id"].get<std::string>());
    EXPECT_EQ(ids,
              (std::set<std::string>{"284_clothing_male", "294_hairstyle_male", "clothing_female", "hair_female"}));
    EXPECT_EQ(ids.size(), answer["categories"].size()) << "category ids repeat";
    EXPECT_TRUE(catalogue_preview_urls(catalogue).empty()) << "previews are local";

    for (const json& category : answer["categories"]) {
        const std::string id = category["id"];
        EXPECT_FALSE(category["name"].get<std::string>().empty()) << id;
        EXPECT_FALSE(category["style_type"].get<std::string>().empty()) << id;
        EXPECT_GE(category["options"].size(), 6u) << id;
        EXPECT_LE(category["options"].size(), 10u) << id;
        std::set<long long> indexes;
        for (const json& option : category["options"]) {
            const std::string where = id + " " + option["index"].dump();
            EXPECT_TRUE(indexes.insert(option["index"].get<long long>()).second) << where << " repeats";
            EXPECT_FALSE(option["name"].get<std::string>().empty()) << where;
            EXPECT_FALSE(option["prompt"].get<std::string>().empty()) << where;
            const std::string preview = option["previewUrl"];
            ASSERT_EQ(preview.rfind("/static/previews/", 0), 0u) << where;
            EXPECT_NO_THROW(validate_image_bytes(read_file_bytes(storage_paths().base_path / preview.substr(1))))
                << where;
            auto relayed = frame.client().Get("/api/preset-image?url=" + preview);
            EXPECT_EQ(relayed->status, 200) << where;
        }
    }
}

}  // namespace
}  // namespace fotaro::generation
