#include "layout/print_routes.h"

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "support/private_cupsd.h"
#include "support/running_frame.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>

namespace fotaro::layout {
namespace {

namespace fs = std::filesystem;

class PrintRoutes : public testing::RouteTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_layout_tests"), 0); }

    httplib::Result post(const std::string& path, const std::string& body) {
        return frame.client().Post(path, body, "application/json");
    }
    void require_cupsd() {
        if (!testing::PrivateCupsd::shared().unavailable().empty())
            GTEST_SKIP() << testing::PrivateCupsd::shared().unavailable();
    }

    testing::RunningFrame frame{register_print_routes};
};

TEST_F(PrintRoutes, PresetsRoundTripThroughTheFile) {
    auto empty = frame.client().Get("/api/quick-print-config");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(testing::body_of(empty), json::array());

    const json presets = json::array({{{"name", "六寸 彩色"}, {"copies", 2}}, 3});
    auto saved = post("/api/quick-print-config", presets.dump());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(testing::body_of(saved), (json{{"success", true}}));
    EXPECT_EQ(read_file_bytes(storage_paths().quick_print_config_file), presets.dump(2));
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/quick-print-config")), presets);

    for (const char* refused : {R"({"name": "x"})", "not json", ""}) {
        auto answer = post("/api/quick-print-config", refused);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << refused;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", "无效的预设数据"}, {"success", false}}));
    }
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/quick-print-config")), presets);

    write_file_atomic(storage_paths().quick_print_config_file, "[1, ");
    auto broken = frame.client().Get("/api/quick-print-config");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(testing::body_of(broken), (json{{"error", "预设文件已损坏"}, {"success", false}}));
}

TEST_F(PrintRoutes, IccPickWithoutWindowIsCancelled) {
    auto answer = post("/api/print/icc-profiles/pick", "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(testing::body_of(answer), (json{{"cancelled", true}, {"success", true}}));
    auto listing = frame.client().Get("/api/print/icc-profiles");
    ASSERT_TRUE(listing);
    EXPECT_EQ(testing::body_of(listing)["success"], true);
    EXPECT_TRUE(testing::body_of(listing)["profiles"].is_array());
}

TEST_F(PrintRoutes, PrintersWithoutDefaultAreListed) {
    require_cupsd();
    auto answer = frame.client().Get("/api/printers");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(testing::body_of(answer), (json{{"default", ""}, {"printers", {"FotaroPDF"}}}));
}

TEST_F(PrintRoutes, QuickPrintAnswersTheJobOrTheRefusal) {
    require_cupsd();
    std::vector<unsigned char> pixels(1795 * 1205 * 3, 90);
    const std::string png = encode_png({pixels.data(), 1795, 1205, 3}, Resolution{300, 300});
    auto printed = post("/api/print/quick",
                        json{{"image_b64", base64_encode(png)}, {"config", {{"printer", "FotaroPDF"}}}}.dump());
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->status, 200) << printed->body;
    const json body = testing::body_of(printed);
    EXPECT_EQ(body["success"], true);
    const fs::path pdf = testing::PrivateCupsd::shared().job_pdf(body["job_id"].get<int>());
    EXPECT_FALSE(pdf.empty());
    fs::remove(pdf);

    auto no_config = post("/api/print/quick", json{{"image_b64", base64_encode(png)}}.dump());
    ASSERT_TRUE(no_config);
    EXPECT_EQ(no_config->status, 400);
    EXPECT_EQ(testing::body_of(no_config), (json{{"error", "所选打印机不存在或当前不可用"}}));

    auto preferences = post("/api/printers/preferences", R"({"printer": " "})");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->status, 400);
    EXPECT_EQ(testing::body_of(preferences), (json{{"error", "未指定打印机名称"}}));
}

// A scheduler that does not answer: nothing listens on the port.
TEST_F(PrintRoutes, UnreachableSchedulerAnswersMissingPrinting) {
    const char* old = std::getenv("CUPS_SERVER");
    const std::string saved = old ? old : "";
    setenv("CUPS_SERVER", "127.0.0.1:1", 1);
    auto listing = frame.client().Get("/api/printers");
    std::vector<unsigned char> pixels(200 * 200 * 3, 90);
    const std::string png = encode_png({pixels.data(), 200, 200, 3});
    auto printed = post("/api/print/quick",
                        json{{"image_b64", base64_encode(png)}, {"config", {{"printer", "FotaroPDF"}}}}.dump());
    if (old)
        setenv("CUPS_SERVER", saved.c_str(), 1);
    else
        unsetenv("CUPS_SERVER");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 500);
    EXPECT_EQ(testing::body_of(listing)["error_type"], "MISSING_DEPENDENCY");
    EXPECT_EQ(testing::body_of(listing)["printers"], json::array());
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->status, 500);
    EXPECT_EQ(testing::body_of(printed), (json{{"error", "Windows 打印组件不可用，请重新安装最新版程序"}}));
}

}  // namespace
}  // namespace fotaro::layout
