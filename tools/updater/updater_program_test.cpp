#include "updater_run_test.h"

#include <fstream>

namespace fotaro::updater::testing {
namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";

bool process_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

using UpdaterProgram = UpdaterRun;

TEST_F(UpdaterProgram, SwapsTwoCopiesAndCompletes) {
    fs::path job = write_job(ID, "ack");
    std::ofstream(dir / "app" / ".fotaro.ffffffffffffffffffffffffffffffff.new") << "left by a killed run";
    UpdaterExit exit = run_updater(UPDATER_BINARY, {"--job", job.string()});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(file_bytes(installed()), file_bytes(run_dir(ID) / "candidate"));
    EXPECT_TRUE(is_executable(installed()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(dir / "app" / ".fotaro.ffffffffffffffffffffffffffffffff.new"));
    EXPECT_EQ(state()["phase"], "complete");
    EXPECT_EQ(state()["health_file"], (run_dir(ID) / "health.json").string());
    auto started = launches_with(new_version_args(ID, run_dir(ID) / "health.json"), 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["cwd"], (dir / "app").string());
    std::string log = file_bytes(run_dir(ID) / "updater.log");
    for (std::string phase : {"backing_up", "replacing", "starting", "health_wait", "complete"})
        EXPECT_NE(log.find("phase " + phase + "\n"), std::string::npos) << phase;
}

TEST_F(UpdaterProgram, SilentNewCopyIsRolledBack) {
    fs::path job = write_job(ID, "silent");
    UpdaterExit exit =
        run_updater(UPDATER_CRASH_TEST_BINARY, {"--job", job.string()}, {{"FOTARO_UPDATER_HEALTH_TIMEOUT", "1"}});
    EXPECT_EQ(exit.status, 4);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_TRUE(is_executable(installed()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], "health file was not created");
    EXPECT_EQ(launches_with({"--rollback-notice"}, 1).size(), 1u);
    auto silent = launches_with(new_version_args(ID, run_dir(ID) / "health.json"), 1);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_TRUE(fotaro::testing::eventually([&] { return process_gone(silent[0]["pid"].get<int>()); }));
}

TEST_F(UpdaterProgram, ACopyThatAcknowledgesAndExitsIsRolledBack) {
    fs::path job = write_job(ID, "ack-exit");
    UpdaterExit exit =
        run_updater(UPDATER_CRASH_TEST_BINARY, {"--job", job.string()}, {{"FOTARO_UPDATER_SETTLE_TIMEOUT", "5"}});
    EXPECT_EQ(exit.status, 4);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], "new version exited after acknowledging health");
    EXPECT_EQ(launches_with({"--rollback-notice"}, 1).size(), 1u);
}

TEST_F(UpdaterProgram, RefusesBadJobsBeforeAnyChange) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> change;
    };
    const std::vector<Case> cases = {
        {"missing candidate", [](nlohmann::json& j) { j.erase("candidate"); }},
        {"missing version", [](nlohmann::json& j) { j.erase("version"); }},
        {"parent_pid as text", [](nlohmann::json& j) { j["parent_pid"] = "12"; }},
        {"parent_pid negative", [](nlohmann::json& j) { j["parent_pid"] = -4; }},
        {"version as number", [](nlohmann::json& j) { j["version"] = 3.17; }},
        {"mode patch", [](nlohmann::json& j) { j["mode"] = "patch"; }},
        {"relative installed path", [](nlohmann::json& j) { j["installed_exe"] = "app/fotaro"; }},
        {"relative candidate", [](nlohmann::json& j) { j["candidate"] = "candidate"; }},
        {"relative temp_dir", [](nlohmann::json& j) { j["temp_dir"] = "full/run"; }},
        {"update_id with a path", [](nlohmann::json& j) { j["update_id"] = "../../0123456789abcdef0123456789"; }},
        {"update_id upper case", [](nlohmann::json& j) { j["update_id"] = "0123456789ABCDEF0123456789ABCDEF"; }},
        {"update_id short", [](nlohmann::json& j) { j["update_id"] = "0123"; }},
        {"sha256 short", [](nlohmann::json& j) { j["expected_sha256"] = "abc"; }},
        {"sha256 not hex", [](nlohmann::json& j) { j["expected_sha256"] = std::string(64, 'g'); }},
        {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array({1}); }},
    };
    for (const Case& c : cases) {
        fs::path job = write_job(ID, "ack", c.change);
        EXPECT_EQ(run_updater(UPDATER_BINARY, {"--job", job.string()}).status, 2) << c.name;
    }
    fs::path job = write_job(ID, "ack");
    std::ofstream(job, std::ios::app) << std::string(70 * 1024, ' ');
    EXPECT_EQ(run_updater(UPDATER_BINARY, {"--job", job.string()}).status, 2) << "oversized job";
    EXPECT_EQ(run_updater(UPDATER_BINARY, {"--job", "full/job.json"}).status, 2) << "relative job path";
    EXPECT_EQ(run_updater(UPDATER_BINARY, {}).status, 2) << "no job";
    EXPECT_EQ(run_updater(UPDATER_BINARY, {"--job", (dir / "absent.json").string()}).status, 2) << "absent job";

    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(dir / "app" / ".fotaro.update.lock"));
    EXPECT_TRUE(launches(launch_log()).empty());
}

TEST_F(UpdaterProgram, DigestMismatchFailsWithTheReplacementStatus) {
    fs::path job = write_job(ID, "ack", [](nlohmann::json& j) { j["expected_sha256"] = std::string(64, 'a'); });
    EXPECT_EQ(run_updater(UPDATER_BINARY, {"--job", job.string()}).status, 3);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_EQ(state()["phase"], "failed");
}

TEST(UpdaterBinary, LinksNeitherLibvipsNorLibcurl) {
    std::string libraries = fotaro::testing::command_output(std::string("ldd ") + UPDATER_BINARY);
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libvips"), std::string::npos);
    EXPECT_EQ(libraries.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace fotaro::updater::testing
