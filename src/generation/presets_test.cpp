#include "generation/presets.h"

#include "core/json_input.h"
#include "generation/preset_routes.h"
#include "support/running_frame.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The catalogue routes over a catalogue folder of the test's own.
class PresetCatalogueTest : public testing::RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        set_preset_static_dir_for_tests(folder.path());
    }
    void TearDown() override {
        set_preset_static_dir_for_tests(std::nullopt);
        RouteTest::TearDown();
    }
    void write_catalogue(const json& catalogue) { write_text(folder / "presets.json", catalogue.dump()); }

    testing::TempDir folder;
    testing::RunningFrame frame{register_preset_routes};
};

TEST_F(PresetCatalogueTest, OptionViewsFindTheLocalPreviewOrFallBack) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // under previews/
        long long index;
        const char* remote;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"folder layout",
         {"hair_female/007.jpg", "hair_female_007.jpg"},
         7,
         "",
         "/static/previews/hair_female/007.jpg"},
        {"underscore layout", {"hair_female_007.png"}, 7, "", "/static/previews/hair_female_007.png"},
        {"empty folder, then underscore",
         {"hair_female/008.jpg", "hair_female_007.webp"},
         7,
         "",
         "/static/previews/hair_female_007.webp"},
        {"jpg before png",
         {"hair_female/007.png", "hair_female/007.jpg"},
         7,
         "",
         "/static/previews/hair_female/007.jpg"},
        {"png before webp",
         {"hair_female_007.webp", "hair_female_007.png"},
         7,
         "",
         "/static/previews/hair_female_007.png"},
        {"other extensions ignored", {"hair_female/007.gif", "hair_female_007.jpeg"}, 7, "", ""},
        {"four digits", {"hair_female/1234.jpg"}, 1234, "", "/static/previews/hair_female/1234.jpg"},
        {"not padded past three",
         {"hair_female/0012.jpg", "hair_female/012.jpg"},
         12,
         "",
         "/static/previews/hair_female/012.jpg"},
        {"remote fallback",
         {"hair_female/070.jpg"},
         7,
         "https://cdn.example.com/7.png",
         "https://cdn.example.com/7.png"},
        {"nothing", {}, 7, "", ""},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        set_preset_static_dir_for_tests(dir.path());
        for (const std::string& file : c.files) write_text(dir / "previews" / file, "x");
        json option = {{"index", c.index}, {"name", "短发"}, {"prompt", "齐耳短发"}};
        if (*c.remote) option["preview_image_url"] = c.remote;
        write_text(dir / "presets.json",
                   json{{"categories", {{{"id", "hair_female"}, {"name", "女士发型"}, {"options", {option}}}}}}.dump());

        const json answer = testing::body_of(frame.client().Get("/api/presets/hair_female"));
        ASSERT_EQ(answer["options"].size(), 1u) << c.name;
        EXPECT_EQ(answer["options"][0],
                  (json{{"index", c.index}, {"name", "短发"}, {"prompt", "齐耳短发"}, {"previewUrl", c.expected}}))
            << c.name;
    }
}

TEST_F(PresetCatalogueTest, CategoriesAnswerWithDefaultsAndNoneForUnknownIds) {
    const json a = {{"id", "a"}, {"name", "甲"}, {"style_type", "clothing"}, {"options", {{{"index", 1}}}}};
    const json b = {{"id", "b"}, {"name", "乙"}};
    write_catalogue({{"version", 3}, {"categories", {a, b}}});
    auto options = frame.client().Get("/api/options");
    ASSERT_EQ(options->status, 200);
    const json categories = testing::body_of(options)["categories"];
    EXPECT_EQ(categories, (json{{{"id", "a"},
                                 {"name", "甲"},
                                 {"style_type", "clothing"},
                                 {"options", {{{"index", 1}, {"name", ""}, {"prompt", ""}, {"previewUrl", ""}}}}},
                                {{"id", "b"}, {"name", "乙"}, {"style_type", ""}, {"options", json::array()}}}));
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/presets/b")),
              (json{{"id", "b"}, {"name", "乙"}, {"options", json::array()}}));
    EXPECT_EQ(frame.client().Get("/api/presets/none")->body, "{}");
    // The whole catalogue, other members included.
    EXPECT_EQ(testing::body_of(frame.client().Get("/api/presets"))["version"], 3);
}

TEST_F(PresetCatalogueTest, ColoursAndSizesArriveInCodePointOrder) {
    auto answer = frame.client().Get("/api/options");
    ASSERT_EQ(answer->status, 200);
    const ordered_json body = ordered_json::parse(answer->body);
    std::vector<std::string> colours, sizes;
    for (const auto& [name, value] : body["bgColors"].items()) colours.push_back(name);
    for (const auto& [name, value] : body["photo_sizes"].items()) sizes.push_back(name);
    EXPECT_EQ(colours, (std::vector<std::string>{"浅蓝", "深蓝", "灰色", "白色", "红色", "蓝色"}));
    EXPECT_EQ(sizes, (std::vector<std::string>{"一寸", "二寸", "大一寸", "小一寸", "小二寸"}));
    EXPECT_EQ(body["bgColors"]["红色"], "#CC0000");
    EXPECT_EQ(body["photo_sizes"]["二寸"], (ordered_json{{"dpi", 300}, {"height_mm", 49}, {"width_mm", 35}}));
    // No catalogue file: an empty catalogue.
    EXPECT_EQ(body["categories"], ordered_json::array());
    EXPECT_EQ(frame.client().Get("/api/presets")->body, "{}");
}

TEST_F(PresetCatalogueTest, CatalogueWithoutCategoriesListsNone) {
    for (const char* text : {"[1, 2]", R"({"categories": {"id": "a"}})", R"({"other": []})"}) {
        set_preset_static_dir_for_tests(folder.path());
        write_text(folder / "presets.json", text);
        EXPECT_EQ(testing::body_of(frame.client().Get("/api/options"))["categories"], json::array()) << text;
        EXPECT_EQ(frame.client().Get("/api/presets/a")->body, "{}") << text;
    }
}

TEST_F(PresetCatalogueTest, MalformedCatalogueFailsUntilFixed) {
    write_text(folder / "presets.json", R"({"categories": [)");
    for (const char* path : {"/api/presets", "/api/options", "/api/presets/a"}) {
        auto answer = frame.client().Get(path);
        EXPECT_EQ(answer->status, 500) << path;
        EXPECT_EQ(testing::body_of(answer), (json{{"error", "服务器内部错误"}})) << path;
    }
    write_catalogue({{"categories", {{{"id", "a"}, {"name", "甲"}}}}});
    EXPECT_EQ(frame.client().Get("/api/options")->status, 200);
    // Kept from now on: a later change needs a restart.
    write_text(folder / "presets.json", "not json");
    EXPECT_EQ(frame.client().Get("/api/presets")->status, 200);
}

TEST_F(PresetCatalogueTest, OversizedCatalogueIsRefused) {
    write_text(folder / "presets.json", R"({"pad": ")" + std::string(MAX_CATALOGUE_BYTES, 'a') + R"("})");
    EXPECT_EQ(frame.client().Get("/api/presets")->status, 500);
}

TEST_F(PresetCatalogueTest, BrokenCategoriesOrIndexesFailTheViews) {
    const std::vector<json> categories = {
        {{"name", "无编号"}},
        {{"id", "a"}},
        {{"id", 5}, {"name", "数字编号"}},
        {{"id", "a"}, {"name", "甲"}, {"options", {{{"index", "7"}}}}},
        {{"id", "a"}, {"name", "甲"}, {"options", {{{"index", 7.5}}}}},
        {{"id", "a"}, {"name", "甲"}, {"options", {{{"name", "无序号"}}}}},
        {{"id", "a"}, {"name", "甲"}, {"options", {"text"}}},
    };
    for (const json& category : categories) {
        set_preset_static_dir_for_tests(folder.path());
        write_catalogue({{"categories", {category}}});
        EXPECT_EQ(frame.client().Get("/api/options")->status, 500) << category.dump();
        // The whole catalogue is still served as read.
        EXPECT_EQ(frame.client().Get("/api/presets")->status, 200) << category.dump();
    }
}

TEST(LocalPreviewPath, IdsThatAreNotPlainFolderNamesHaveNone) {
    testing::TempDir dir;
    set_preset_static_dir_for_tests(dir.path());
    write_text(dir / "previews" / "a" / "001.jpg", "x");
    write_text(dir / "x_001.jpg", "x");
    EXPECT_EQ(local_preview_path("a", 1), "/static/previews/a/001.jpg");
    EXPECT_EQ(local_preview_path("a", -1), std::nullopt);
    for (const char* id : {"", ".", "..", "../x", "a/..", "a\\b"})
        EXPECT_EQ(local_preview_path(id, 1), std::nullopt) << id;
    set_preset_static_dir_for_tests(std::nullopt);
}

}  // namespace
}  // namespace fotaro::generation
