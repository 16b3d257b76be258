#include "core/atomic_file.h"
#include "core/json_object.h"
#include "core/logging.h"
#include "settings/client_notice.h"
#include "settings/header_text.h"
#include "settings/prompt_presets.h"
#include "settings/workspace_preferences.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace fotaro::settings {
namespace {
namespace fs = std::filesystem;
using fotaro::testing::TempDir;

// A logger with a file of its own, whose messages the test reads back.
class CapturedLog {
public:
    CapturedLog() : log_("test") {
        log_.set_stderr_enabled(false);
        log_.attach_file(dir_ / "test.log");
    }
    Logger& get() { return log_; }
    // The message part of each line ("time - name - LEVEL - message").
    std::vector<std::string> messages() const {
        std::vector<std::string> found;
        std::string text = read_file_bytes(dir_ / "test.log");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            std::size_t at = 0;
            for (int i = 0; i < 3; ++i) at = line.find(" - ", at) + 3;
            found.push_back(line.substr(at));
        }
        return found;
    }

private:
    TempDir dir_;
    Logger log_;
};

std::string file_text(const fs::path& path) { return fs::exists(path) ? read_file_bytes(path) : "<missing>"; }

TEST(SettingsFiles, SortedUtf8WithFinalLineFeed) {
    TempDir dir;
    HeaderTextSettingsStore header(dir.path());
    header.save({{"version", 1}, {"text", "  证件照\u3000"}, {"font_size", 18}, {"color", "#abcdef"}, {"extra", 1}});
    EXPECT_EQ(read_file_bytes(dir / "header_text_settings.json"),
              "{\n  \"color\": \"#ABCDEF\",\n  \"font_size\": 18,\n  \"text\": \"证件照\",\n  \"version\": 1\n}\n");

    WorkspacePreferencesStore workspace(dir.path());
    workspace.save({{"paper_size", "6寸"},
                    {"gap_mm", 2.0},
                    {"custom_paper", {{"w", 127.5}, {"h", 89}}},
                    {"custom_bg_colors", {{{"name", "中国红"}, {"color", "#ff0000"}}}}});
    EXPECT_EQ(read_file_bytes(dir / "workspace_preferences.json"),
              "{\n"
              "  \"custom_bg_color2_colors\": [],\n"
              "  \"custom_bg_colors\": [\n"
              "    {\n"
              "      \"color\": \"#FF0000\",\n"
              "      \"name\": \"中国红\"\n"
              "    }\n"
              "  ],\n"
              "  \"custom_paper\": {\n"
              "    \"h\": 89,\n"
              "    \"w\": 127.5\n"
              "  },\n"
              "  \"gap_mm\": 2,\n"
              "  \"guide_color\": \"#D1D5DB\",\n"
              "  \"guide_style\": \"full\",\n"
              "  \"paper_size\": \"6寸\",\n"
              "  \"version\": 1\n"
              "}\n");
}

TEST(SettingsFiles, PromptPresetsKeepTheirKeyOrder) {
    TempDir dir;
    PromptPresetStore store(dir.path());
    json config = default_prompt_preset_config();
    config["presets"].push_back({{"origin_name", ""}, {"prompt", "p"}, {"name", "我的"}});
    store.save(config);
    std::string text = read_file_bytes(dir / "prompt_presets.json");
    EXPECT_TRUE(
        text.starts_with("{\n  \"version\": 1,\n  \"presets\": [\n    {\n      \"name\": \"智能优化\",\n"
                         "      \"prompt\": \"将人物照片"))
        << text.substr(0, 200);
    EXPECT_NE(text.find("效果。\\n不改变人物身份"), std::string::npos);
    EXPECT_NE(text.find("      \"origin_name\": \"智能优化\"\n    },\n"), std::string::npos);
    EXPECT_NE(
        text.find(
            "    {\n      \"name\": \"我的\",\n      \"prompt\": \"p\",\n      \"origin_name\": \"\"\n    }\n  ],\n"),
        std::string::npos);
    EXPECT_TRUE(
        text.ends_with("  \"main_slots\": [\n    \"智能优化\",\n    \"自然美颜\",\n    \"祛痘淡印\",\n"
                       "    \"自然微笑\",\n    \"油光消除\",\n    \"眼镜去反光\",\n    \"碎发清理\",\n"
                       "    \"去除首饰\",\n    \"光线均衡\"\n  ]\n}\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(SettingsFiles, SaveKeepsTheLastValidContentAsBackupAndWritesNothingWhenRefused) {
    TempDir dir;
    HeaderTextSettingsStore store(dir.path());
    const fs::path file = dir / "header_text_settings.json", backup = dir / "header_text_settings.json.bak";
    json first = {{"version", 1}, {"text", "一"}, {"font_size", 16}, {"color", "#000000"}};
    json second = {{"version", 1}, {"text", "二"}, {"font_size", 17}, {"color", "#111111"}};
    EXPECT_EQ(store.save(first), first);
    EXPECT_EQ(file_text(backup), "<missing>");
    store.save(second);
    EXPECT_EQ(*read_json_object(file_text(file)), second);
    EXPECT_EQ(*read_json_object(file_text(backup)), first);

    json refused = second;
    refused["font_size"] = 16.0;
    EXPECT_THROW(store.save(refused), HeaderTextSettingsValidationError);
    EXPECT_EQ(*read_json_object(file_text(file)), second);
    EXPECT_EQ(*read_json_object(file_text(backup)), first);

    // A damaged file is not worth a backup: the last valid one stays.
    write_file_atomic(file, "{broken");
    store.save(first);
    EXPECT_EQ(*read_json_object(file_text(file)), first);
    EXPECT_EQ(*read_json_object(file_text(backup)), first);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
}

// --- recovery from damaged files ---

enum class Main { missing, broken_json, not_utf8, too_deep, refused, unreadable };
enum class Backup { missing, broken, valid };
enum class Answer { defaults, backup, failure };

struct Recovery {
    Main main;
    Backup backup;
    Answer answer;
    bool main_rewritten;
    std::vector<std::string> logs;  // each the start of a logged message, in order
};

// The kinds of invalid file behave alike: each row for "invalid" stands for all of them.
constexpr Main INVALID = Main::refused;

struct StoreKind {
    const char* name;
    const char* file;
    std::function<json(const fs::path& dir, Logger& log)> load;
    std::function<std::string(const json&)> text;
    json stored;   // valid, normalised, not the defaults
    json refused;  // JSON that validation refuses
    json defaults;
    std::vector<Recovery> table;
};

void place(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void set_up_main(const StoreKind& kind, const fs::path& path, Main state) {
    switch (state) {
        case Main::missing:
            break;
        case Main::broken_json:
            place(path, "{\"version\": 1,");
            break;
        case Main::not_utf8:
            place(path, "{\"version\": 1, \"text\": \"\xff\xfe\"}");
            break;
        case Main::too_deep:
            place(path, "{\"version\": 1, \"x\": " + std::string(100, '[') + std::string(100, ']') + "}");
            break;
        case Main::refused:
            place(path, kind.refused.dump());
            break;
        case Main::unreadable:  // as root, chmod cannot refuse a read; a folder can
            fs::create_directory(path);
            place(path / "inside", "x");
            break;
    }
}

std::string main_contents(const fs::path& path) {
    if (fs::is_directory(path)) return "<directory>";
    return file_text(path);
}

void check_recovery(const StoreKind& kind, Main main, const Recovery& row) {
    SCOPED_TRACE(std::string(kind.name) + " main " + std::to_string(int(main)) + " backup " +
                 std::to_string(int(row.backup)));
    TempDir dir;
    const fs::path file = dir / kind.file, backup = dir / (std::string(kind.file) + ".bak");
    set_up_main(kind, file, main);
    if (row.backup == Backup::broken) place(backup, "[1, 2");
    if (row.backup == Backup::valid) place(backup, kind.text(kind.stored));
    const std::string main_before = main_contents(file), backup_before = file_text(backup);

    CapturedLog log;
    std::optional<json> answer;
    try {
        answer = kind.load(dir.path(), log.get());
    } catch (const std::exception&) {
    }
    switch (row.answer) {
        case Answer::defaults:
            EXPECT_EQ(answer, kind.defaults);
            break;
        case Answer::backup:
            EXPECT_EQ(answer, kind.stored);
            break;
        case Answer::failure:
            EXPECT_EQ(answer, std::nullopt);
            break;
    }
    EXPECT_EQ(main_contents(file), row.main_rewritten ? kind.text(*answer) : main_before);
    EXPECT_EQ(file_text(backup), backup_before);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), row.logs.size()) << ::testing::PrintToString(messages);
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].starts_with(row.logs[i])) << messages[i];
}

std::vector<StoreKind> store_kinds() {
    const std::string notice_invalid = "Client notice acknowledgement state is invalid; trying backup";
    const std::string notice_unreadable = "Client notice acknowledgement state cannot be read; trying backup";
    const std::string header_invalid = "Header text settings file is invalid; trying backup";
    const std::string header_backup = "Header text settings backup is invalid; using defaults";
    const std::string workspace_invalid = "Workspace preferences are invalid; trying backup";
    json smart_deleted = default_prompt_preset_config();
    smart_deleted["presets"].erase(0);
    json renamed = default_prompt_preset_config();
    renamed["presets"][1]["name"] = "美颜";
    renamed["main_slots"][1] = "美颜";
    using M = Main;
    using B = Backup;
    using A = Answer;
    return {
        {"notice",
         "client_notice_state.json",
         [](const fs::path& dir, Logger& log) { return ClientNoticeStateStore(dir, log).load(); },
         sorted_settings_text,
         {{"version", 1}, {"acknowledged_revision", "r-7 通知"}},
         {{"version", 2}, {"acknowledged_revision", ""}},
         default_client_notice_state(),
         {
             {M::missing, B::missing, A::defaults, false, {}},
             {M::missing, B::broken, A::defaults, false, {}},
             {M::missing, B::valid, A::defaults, false, {}},
             {INVALID,
              B::missing,
              A::defaults,
              false,
              {notice_invalid, "Client notice acknowledgement backup is missing; using defaults"}},
             {INVALID,
              B::broken,
              A::defaults,
              false,
              {notice_invalid, "Client notice acknowledgement backup is invalid; using defaults"}},
             {INVALID, B::valid, A::backup, true, {notice_invalid}},
             {M::unreadable, B::missing, A::failure, false, {notice_unreadable}},
             {M::unreadable, B::broken, A::failure, false, {notice_unreadable}},
             {M::unreadable,
              B::valid,
              A::backup,
              false,
              {notice_unreadable, "Unable to restore client notice acknowledgement state: "}},
         }},
        {"header text",
         "header_text_settings.json",
         [](const fs::path& dir, Logger& log) { return HeaderTextSettingsStore(dir, log).load(); },
         sorted_settings_text,
         {{"version", 1}, {"text", "证件照"}, {"font_size", 20}, {"color", "#112233"}},
         {{"version", 1}, {"text", ""}, {"font_size", 16.0}, {"color", "#000000"}},
         default_header_text_settings(),
         {
             {M::missing, B::missing, A::defaults, false, {}},
             {M::missing, B::broken, A::defaults, false, {}},
             {M::missing, B::valid, A::defaults, false, {}},
             {INVALID, B::missing, A::defaults, false, {header_invalid, header_backup}},
             {INVALID, B::broken, A::defaults, false, {header_invalid, header_backup}},
             {INVALID, B::valid, A::backup, true, {header_invalid}},
             {M::unreadable, B::missing, A::defaults, false, {header_invalid, header_backup}},
             {M::unreadable, B::broken, A::defaults, false, {header_invalid, header_backup}},
             {M::unreadable, B::valid, A::failure, false, {header_invalid}},
         }},
        {"workspace",
         "workspace_preferences.json",
         [](const fs::path& dir, Logger& log) { return WorkspacePreferencesStore(dir, log).load(); },
         sorted_settings_text,
         validate_workspace_preferences({{"version", 1}, {"gap_mm", 2.5}, {"paper_size", "A4"}}),
         {{"version", 1}, {"gap_mm", 9}},
         default_workspace_preferences(),
         {
             {M::missing, B::missing, A::defaults, false, {}},
             {M::missing, B::broken, A::defaults, false, {}},
             {M::missing, B::valid, A::defaults, false, {}},
             {INVALID, B::missing, A::defaults, false, {workspace_invalid}},
             {INVALID, B::broken, A::defaults, false, {workspace_invalid}},
             {INVALID, B::valid, A::backup, true, {workspace_invalid}},
             {M::unreadable, B::missing, A::defaults, false, {workspace_invalid}},
             {M::unreadable, B::broken, A::defaults, false, {workspace_invalid}},
             {M::unreadable, B::valid, A::failure, false, {workspace_invalid}},
         }},
        {"prompt presets",
         "prompt_presets.json",
         [](const fs::path& dir, Logger&) { return PromptPresetStore(dir).load(); },
         prompt_preset_text,
         validate_prompt_preset_config(renamed),
         smart_deleted,
         default_prompt_preset_config(),
         {
             {M::missing, B::missing, A::defaults, true, {}},
             {M::missing, B::broken, A::defaults, true, {}},
             {M::missing, B::valid, A::backup, true, {}},
             {INVALID, B::missing, A::defaults, true, {}},
             {INVALID, B::broken, A::defaults, true, {}},
             {INVALID, B::valid, A::backup, true, {}},
             {M::unreadable, B::missing, A::failure, false, {}},
             {M::unreadable, B::broken, A::failure, false, {}},
             {M::unreadable, B::valid, A::failure, false, {}},
         }},
    };
}

TEST(SettingsRecovery, EachStoreFollowsItsLoadPolicy) {
    for (const StoreKind& kind : store_kinds()) {
        for (const Recovery& row : kind.table) {
            if (row.main != INVALID) {
                check_recovery(kind, row.main, row);
                continue;
            }
            for (Main invalid : {Main::broken_json, Main::not_utf8, Main::too_deep, Main::refused})
                check_recovery(kind, invalid, row);
        }
    }
}

// --- crashes and concurrent requests ---

TEST(SettingsCrashSafety, AKilledWriterLeavesTheOldOrTheNewFile) {
    TempDir dir;
    PromptPresetStore store(dir.path());
    json first = default_prompt_preset_config();
    json second = first;  // a larger file, which takes longer to write
    for (int i = 0; i < 300; ++i) {
        second["presets"].push_back(
            {{"name", "c" + std::to_string(i)}, {"prompt", std::string(1500, 'x')}, {"origin_name", ""}});
    }
    second = validate_prompt_preset_config(second);
    store.save(second);
    store.save(first);
    std::mt19937 random(20261215);
    for (int kill = 0; kill < 20; ++kill) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (int i = 0;; ++i) store.save(i % 2 ? first : second);
            } catch (...) {
                ::_exit(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(500, 15000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
        for (const fs::path& path : {dir / "prompt_presets.json", dir / "prompt_presets.json.bak"}) {
            auto written = read_json_object(read_file_bytes(path));
            ASSERT_TRUE(written) << path;
            json config = validate_prompt_preset_config(*written);
            EXPECT_TRUE(config == first || config == second) << path;
        }
    }
}

TEST(SettingsConcurrency, ConcurrentPatchesOfDifferentFieldsAllSurvive) {
    TempDir dir;
    WorkspacePreferencesStore store(dir.path());
    const json patches[] = {
        {{"custom_bg_colors", {{{"name", "红"}, {"color", "#FF0000"}}}}},
        {{"custom_bg_color2_colors", {{{"name", "蓝"}, {"color", "#0000FF"}}}}},
        {{"paper_size", "A4"}},
        {{"custom_paper", {{"w", 100}, {"h", 150}}}},
        {{"gap_mm", 3}},
        {{"guide_color", "#123456"}},
        {{"guide_style", "corners"}},
        {{"version", 1}},  // changes nothing, but rewrites what it loaded
    };
    json expected = default_workspace_preferences();
    for (const json& patch : patches) expected.update(patch);
    for (int round = 0; round < 10; ++round) {
        store.save(json());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (const json& patch : patches) {
            threads.emplace_back([&, patch] {
                while (!go) std::this_thread::yield();
                store.patch(patch);
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(store.load(), expected) << "round " << round;
    }
}

TEST(SettingsConcurrency, ConcurrentHeaderSavesLeaveOneWholeValidFile) {
    TempDir dir;
    HeaderTextSettingsStore store(dir.path());
    std::vector<json> saved;
    for (int i = 0; i < 8; ++i) {
        saved.push_back({{"version", 1},
                         {"text", std::string(150, static_cast<char>('a' + i))},
                         {"font_size", 10 + i},
                         {"color", "#00000" + std::to_string(i)}});
    }
    std::vector<std::thread> threads;
    for (const json& settings : saved) {
        threads.emplace_back([&store, settings] {
            for (int i = 0; i < 20; ++i) store.save(settings);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const char* name : {"header_text_settings.json", "header_text_settings.json.bak"}) {
        auto written = read_json_object(read_file_bytes(dir / name));
        ASSERT_TRUE(written) << name;
        EXPECT_NE(std::find(saved.begin(), saved.end(), validate_header_text_settings(*written)), saved.end()) << name;
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
    }
}

}  // namespace
}  // namespace fotaro::settings
