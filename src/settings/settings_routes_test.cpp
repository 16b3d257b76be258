/*
 * Drives the settings routes with an HTTP client and compares both the answers and the files they
 * leave behind. Each test gets a temporary home and a frame of its own, set up in a fixed order:
 * environment, storage, logging, routes. The tests go from defaults through saving, normalising
 * and refusing to failures of the file system, which they provoke by putting a folder where a
 * settings file belongs. Refused requests are followed in places by a GET that shows the stored
 * state unchanged.
 */
#include "settings/settings_routes.h"

#include "core/atomic_file.h"
#include "core/json_object.h"
#include "core/logging.h"
#include "core/storage.h"
#include "settings/header_text.h"
#include "settings/prompt_presets.h"
#include "settings/workspace_preferences.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fotaro::settings {
namespace {
namespace fs = std::filesystem;
using fotaro::testing::body_of;

// The settings routes on a free port, with the settings folder under APPDATA
// in a temporary home.
class SettingsRoutes : public ::testing::Test {
protected:
    // APPDATA has to point into the temporary home before the storage is initialised, and the
    // storage has to be ready before the routes ask storage_paths() for the settings folder.
    void SetUp() override {
        ::setenv("APPDATA", (home.path() / "AppData").c_str(), 1);  // ScopedHome puts the old value back
        initialise_storage();
        setup_logging();
        logger().set_stderr_enabled(false);
        running.emplace([](HttpFrame& frame) { register_settings_routes(frame, storage_paths().settings_dir); });
    }
    // The logger outlives the fixture, so its output to stderr is turned on again for later tests.
    void TearDown() override { logger().set_stderr_enabled(true); }

    // Spelled out by hand instead of taken from storage_paths(), so the tests also pin down where
    // the settings folder lies. An empty name gives the folder itself.
    fs::path settings(const std::string& name) const { return home.path() / "AppData" / "FotaroDesk" / name; }
    httplib::Client& client() { return running->client(); }
    // Any method other than POST and PUT goes out as PATCH, so a GET must not be sent through
    // here.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body) {
        if (method == "POST") return client().Post(path.c_str(), body, "application/json");
        if (method == "PUT") return client().Put(path.c_str(), body, "application/json");
        return client().Patch(path.c_str(), body, "application/json");
    }
    // Checks the status and the error envelope of an answer.
    void expect_error(const httplib::Result& result, int status, const std::string& message) {
        // Guards the accesses below against a request without an answer. A failed ASSERT leaves
        // only this helper; the calling test goes on.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(body_of(result), json({{"error", message}}));
    }
    std::string log_text() { return read_file_bytes(storage_paths().log_file); }
    // A folder in a settings file's place, which can be neither read nor replaced.
    void block(const std::string& name) { fs::create_directories(settings(name) / "inside"); }

    // Declared before the frame and so destroyed after it: the frame is gone before the temporary
    // home is.
    testing::ScopedHome home;
    // Optional because the frame can be made only in SetUp, once the storage is ready.
    std::optional<testing::RunningFrame> running;
};

TEST_F(SettingsRoutes, FreshGetsAnswerDefaultsAndOnlyPromptPresetsCreateAFile) {
    EXPECT_EQ(body_of(client().Get("/api/client-notice/ack")), json({{"acknowledged_revision", ""}}));
    EXPECT_EQ(body_of(client().Get("/api/header-text-settings")), default_header_text_settings());
    EXPECT_EQ(body_of(client().Get("/api/workspace-preferences")), default_workspace_preferences());
    // Must come before the prompt preset request, which creates a file. The folder itself may or
    // may not exist at this point.
    EXPECT_TRUE(!fs::exists(settings("")) || fs::is_empty(settings(""))) << "a GET wrote a file";
    json presets = body_of(client().Get("/api/prompt-presets"));
    EXPECT_EQ(presets, default_prompt_preset_config());
    EXPECT_EQ(presets["presets"].size(), 21u);
    // The file must match the text form of the answer byte for byte, key order and final line feed
    // included.
    EXPECT_EQ(read_file_bytes(settings("prompt_presets.json")), prompt_preset_text(presets));
}

TEST_F(SettingsRoutes, AcknowledgeANotice) {
    auto result =
        client().Post("/api/client-notice/ack", R"({"revision": "  r-2026.12  ", "x": 1})", "application/json");
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(body_of(result), json({{"acknowledged_revision", "r-2026.12"}}));
    EXPECT_EQ(body_of(client().Get("/api/client-notice/ack")), json({{"acknowledged_revision", "r-2026.12"}}));
    // The unknown member x is gone, the revision is trimmed and the keys stand in alphabetical
    // order.
    EXPECT_EQ(read_file_bytes(settings("client_notice_state.json")),
              "{\n  \"acknowledged_revision\": \"r-2026.12\",\n  \"version\": 1\n}\n");

    struct Case {
        std::string body;
        const char* message;
    };
    // The first three bodies are no JSON object and fail before the revision is looked at. Of the
    // others, 513 letters are one more than MAX_REVISION_LENGTH allows, and the last revision
    // holds a line feed once its JSON escape is read.
    const Case refused[] = {
        {"", "通知确认信息无效"},
        {"not json", "通知确认信息无效"},
        {"[\"r\"]", "通知确认信息无效"},
        {"{}", "通知版本无效"},
        {R"({"revision": 5})", "通知版本无效"},
        {R"({"revision": " "})", "通知版本不能为空"},
        {R"({"revision": ")" + std::string(513, 'a') + "\"}", "通知版本过长"},
        {R"({"revision": "a\nb"})", "通知版本无效"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        expect_error(client().Post("/api/client-notice/ack", c.body, "application/json"), 400, c.message);
    }
    // None of the refused requests may have touched the acknowledged revision.
    EXPECT_EQ(body_of(client().Get("/api/client-notice/ack")), json({{"acknowledged_revision", "r-2026.12"}}));
}

TEST_F(SettingsRoutes, HeaderTextAndWorkspacePreferences) {
    auto result =
        client().Put("/api/header-text-settings",
                     R"({"version":1,"text":"  Hello  ","font_size":16,"color":"#abcdef"})", "application/json");
    EXPECT_EQ(body_of(result), json({{"version", 1}, {"text", "Hello"}, {"font_size", 16}, {"color", "#ABCDEF"}}));
    EXPECT_EQ(body_of(client().Get("/api/header-text-settings"))["text"], "Hello");
    expect_error(client().Put("/api/header-text-settings", "[1]", "application/json"), 400, "顶部文字配置格式无效");
    // The font size must be written as an integer: 16.0 is refused although its value is whole and
    // in range.
    expect_error(client().Put("/api/header-text-settings",
                              R"({"version":1,"text":"x","font_size":16.0,"color":"#000000"})", "application/json"),
                 400, "字号必须是 10–36 之间的整数");

    client().Patch("/api/workspace-preferences", R"({"paper_size": "A4"})", "application/json");
    // The second patch names only the gap, so the paper size from the first must survive.
    json preferences = body_of(client().Patch("/api/workspace-preferences", R"({"gap_mm": 2.5})", "application/json"));
    EXPECT_EQ(preferences["paper_size"], "A4");
    EXPECT_EQ(preferences["gap_mm"], 2.5);
    preferences = body_of(client().Patch("/api/workspace-preferences", R"({"gap_mm": "3"})", "application/json"));
    // Compares the dumped text because json treats 3 and 3.0 as equal; the string "3" has to be
    // stored as the integer.
    EXPECT_EQ(preferences["gap_mm"].dump(), "3");
    EXPECT_TRUE(read_file_bytes(settings("workspace_preferences.json")).ends_with("}\n"));
    // An empty patch is valid and answers the stored preferences as they are.
    EXPECT_EQ(body_of(client().Patch("/api/workspace-preferences", "{}", "application/json")), preferences);
    expect_error(client().Patch("/api/workspace-preferences", R"({"version": 2})", "application/json"), 400,
                 "工作区设置版本无效");
    // Well-formed JSON with an object at the top, but with 70 nested arrays; it gets the same
    // refusal as a body that is no object.
    const std::string too_deep = "{\"custom_paper\": " + std::string(70, '[') + std::string(70, ']') + "}";
    for (const std::string& body :
         {std::string(), std::string("[]"), std::string("nope"), std::string("3"), too_deep}) {
        expect_error(client().Patch("/api/workspace-preferences", body, "application/json"), 400, "工作区设置格式无效");
    }
    EXPECT_EQ(body_of(client().Get("/api/workspace-preferences")), preferences);
}

TEST_F(SettingsRoutes, PromptPresetsSaveAndReset) {
    json config = default_prompt_preset_config();
    // Renames a default chip and changes its prompt while keeping its origin; the main slot has to
    // follow the new name or validation would refuse it.
    config["presets"][1] = {{"name", "美颜"}, {"prompt", "我的美颜"}, {"origin_name", "自然美颜"}};
    config["main_slots"][1] = "美颜";
    config["version"] = 7;
    json saved = body_of(client().Put("/api/prompt-presets", config.dump(), "application/json"));
    // The version 7 sent above is not refused but replaced by 1.
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["main_slots"][1], "美颜");
    EXPECT_EQ(body_of(client().Get("/api/prompt-presets")), saved);

    // A chip of the user's own already bears the default's name.
    json own = saved;
    // The empty origin matters: left out, it would be derived from the name and clash with the
    // renamed chip, which already has that origin. With it the library is valid, yet the default's
    // name is taken, so restoring the renamed chip must fail.
    own["presets"].push_back({{"name", "自然美颜"}, {"prompt", "p"}, {"origin_name", ""}});
    auto put = client().Put("/api/prompt-presets", own.dump(), "application/json");
    ASSERT_EQ(put->status, 200) << put->body;
    expect_error(client().Post("/api/prompt-presets/reset", R"({"scope": "item", "origin_name": "自然美颜"})",
                               "application/json"),
                 400, "胶囊名称重名：自然美颜");
    // Saves the library without the extra chip, which frees the name for the restore that follows.
    client().Put("/api/prompt-presets", saved.dump(), "application/json");
    json restored = body_of(client().Post("/api/prompt-presets/reset",
                                          R"({"scope": " Item ", "origin_name": "自然美颜"})", "application/json"));
    // The renamed chip and its slot were the only differences, so restoring that one chip gives
    // the whole default library back.
    EXPECT_EQ(restored, default_prompt_preset_config());
    // The backup keeps the library as it was just before the reset.
    EXPECT_EQ(*read_json_object(read_file_bytes(settings("prompt_presets.json.bak"))), saved);

    client().Put("/api/prompt-presets", saved.dump(), "application/json");
    EXPECT_EQ(body_of(client().Post("/api/prompt-presets/reset", R"({"scope": " ALL "})", "application/json")),
              default_prompt_preset_config());

    // Bodies that are no JSON object are treated like one without a scope.
    for (const char* body : {R"({"scope": "some"})", "{}", "not json", "[\"all\"]"}) {
        expect_error(client().Post("/api/prompt-presets/reset", body, "application/json"), 400, "恢复范围无效");
    }
    expect_error(
        client().Post("/api/prompt-presets/reset", R"({"scope": "item", "origin_name": "美白"})", "application/json"),
        400, "要恢复的默认胶囊不存在");
    expect_error(client().Put("/api/prompt-presets", "[]", "application/json"), 400, "提示词配置格式无效");
    json smart_deleted = default_prompt_preset_config();
    // A main slot still names the removed chip, but the check for its origin comes before the
    // slots, so this message is the one expected.
    smart_deleted["presets"].erase(0);
    expect_error(client().Put("/api/prompt-presets", smart_deleted.dump(), "application/json"), 400,
                 "智能优化是启动默认胶囊，不能删除");
}

// Runs each route against a settings file that is blocked by a folder, and checks the status, the
// text for the client and the line in the log.
TEST_F(SettingsRoutes, FileSystemFailuresAnswer500AndAreLogged) {
    struct Case {
        const char* blocked;  // the settings file replaced by a folder
        const char* backup;   // a valid backup written first, or null
        const char* method;
        const char* path;
        const char* body;
        const char* message;  // the 500 text (a prefix for the prompt preset routes)
        const char* log;
    };
    // The header text store answers the defaults when neither file nor backup helps, so its GET
    // would not fail on the blocked file alone. A valid backup makes it attempt a restore, and
    // writing that one fails. The workspace GET is given a backup in the same way.
    const std::string header_backup = sorted_settings_text(default_header_text_settings());
    const std::string workspace_backup = sorted_settings_text(default_workspace_preferences());
    const Case cases[] = {
        {"client_notice_state.json", nullptr, "GET", "/api/client-notice/ack", "", "通知确认状态读取失败",
         "Failed to load client notice acknowledgement state"},
        {"client_notice_state.json", nullptr, "POST", "/api/client-notice/ack", R"({"revision": "r"})",
         "通知确认状态保存失败", "Failed to save client notice acknowledgement state"},
        {"header_text_settings.json", header_backup.c_str(), "GET", "/api/header-text-settings", "",
         "顶部文字设置保存失败", "Failed to access header text settings"},
        {"header_text_settings.json", nullptr, "PUT", "/api/header-text-settings",
         R"({"version":1,"text":"","font_size":16,"color":"#000000"})", "顶部文字设置保存失败",
         "Failed to access header text settings"},
        {"workspace_preferences.json", workspace_backup.c_str(), "GET", "/api/workspace-preferences", "",
         "工作区设置读取失败", "Failed to load workspace preferences"},
        {"workspace_preferences.json", nullptr, "PATCH", "/api/workspace-preferences", R"({"gap_mm": 1})",
         "工作区设置保存失败", "Failed to save workspace preferences"},
        {"prompt_presets.json", nullptr, "GET", "/api/prompt-presets", "", "提示词配置保存失败：",
         "Failed to access prompt preset config"},
        {"prompt_presets.json", nullptr, "PUT", "/api/prompt-presets", nullptr, "提示词配置保存失败：",
         "Failed to access prompt preset config"},
        {"prompt_presets.json", nullptr, "POST", "/api/prompt-presets/reset", R"({"scope": "all"})",
         "提示词配置恢复失败：", "Failed to reset prompt preset config"},
    };
    // Stands in for a null body in the table, as this text is built at run time.
    const std::string presets = default_prompt_preset_config().dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        block(c.blocked);
        if (c.backup) write_file_atomic(settings(std::string(c.blocked) + ".bak"), c.backup);
        // GET goes to the client directly because send would turn it into a PATCH.
        auto result =
            std::string(c.method) == "GET" ? client().Get(c.path) : send(c.method, c.path, c.body ? c.body : presets);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 500);
        std::string message = body_of(result).value("error", "");
        // The prompt preset routes append the reason, which depends on the system, so only the
        // prefix is compared and something must follow it.
        if (std::string(c.blocked) == "prompt_presets.json") {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
            EXPECT_GT(message.size(), std::string(c.message).size()) << "the failure text follows";
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_NE(log_text().find(std::string(" - ERROR - ") + c.log + ": "), std::string::npos);
        // Several cases block the same file, so the folder and the backup go after each one; a
        // backup left from a GET would still be there for the PUT after it. Removing a backup that
        // was never written is no error.
        fs::remove_all(settings(c.blocked));
        fs::remove(settings(std::string(c.blocked) + ".bak"));
    }
}

}  // namespace
}  // namespace fotaro::settings
