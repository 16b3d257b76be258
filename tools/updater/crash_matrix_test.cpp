// The updater killed at every step boundary: whatever the moment, the
// installation holds the old or the new executable whole, the state file is
// whole, and the next runs recover and then complete the update.
#include "updater_run_test.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

namespace fotaro::updater::testing {
namespace {

const std::string CRASHED_ID = "00000000000000000000000000000001";
const std::string RETRY_ID = "00000000000000000000000000000002";
const std::string FINAL_ID = "00000000000000000000000000000003";
const std::string RETRY = "an interrupted update was recovered; retry the update";

// Boundaries up to the health wait, which both paths pass.
const std::vector<std::string> COMMON_BOUNDARIES = {
    "state-temp:backing_up",  "persisted:backing_up",
    "staging-written",        "backup-linked",
    "state-temp:replacing",   "persisted:replacing",
    "candidate-renamed",      "state-temp:starting",
    "persisted:starting",     "launched",
    "state-temp:health_wait", "persisted:health_wait",
};
const std::vector<std::string> SUCCESS_BOUNDARIES = {"acknowledged", "backup-removed", "state-temp:complete",
                                                     "persisted:complete"};
const std::vector<std::string> ROLLBACK_BOUNDARIES = {
    "state-temp:rolling_back", "persisted:rolling_back", "restored", "old-launched",
    "state-temp:failed",       "persisted:failed"};

struct CrashCase {
    std::string new_mode;  // "ack": the success path; "silent": the rollback path
    std::string boundary;
};

std::vector<CrashCase> crash_cases() {
    std::vector<CrashCase> cases;
    for (std::string mode : {"ack", "silent"}) {
        for (const std::string& boundary : COMMON_BOUNDARIES) cases.push_back({mode, boundary});
        for (const std::string& boundary : mode == "ack" ? SUCCESS_BOUNDARIES : ROLLBACK_BOUNDARIES)
            cases.push_back({mode, boundary});
    }
    return cases;
}

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.new_mode << " new version, killed at " << c.boundary; }

// How many times the crashed run itself started the old version again.
std::size_t old_launches_before_crash(const CrashCase& c) {
    auto at = std::find(ROLLBACK_BOUNDARIES.begin(), ROLLBACK_BOUNDARIES.end(), c.boundary);
    return at != ROLLBACK_BOUNDARIES.end() &&
                   at >= std::find(ROLLBACK_BOUNDARIES.begin(), ROLLBACK_BOUNDARIES.end(), "old-launched")
               ? 1
               : 0;
}

bool recoverable(const std::string& phase, bool backup_exists) {
    static const std::set<std::string> INTERRUPTED = {"backing_up", "replacing", "starting", "health_wait",
                                                      "rolling_back"};
    return INTERRUPTED.count(phase) || (phase == "failed" && backup_exists);
}

class CrashMatrix : public UpdaterRun, public ::testing::WithParamInterface<CrashCase> {
protected:
    UpdaterExit run_crash_build(const std::string& id, const std::map<std::string, std::string>& extra = {}) {
        // A silent copy is given up after one second; an acknowledging one answers at once.
        std::string health_timeout =
            file_bytes(run_dir(id) / "candidate").find("MODE:silent") != std::string::npos ? "1" : "10";
        std::map<std::string, std::string> environment = {{"FOTARO_UPDATER_HEALTH_TIMEOUT", health_timeout},
                                                          {"FOTARO_UPDATER_EXIT_TIMEOUT", "5"}};
        environment.insert(extra.begin(), extra.end());
        return run_updater(UPDATER_CRASH_TEST_BINARY, {"--job", (run_dir(id) / "job.json").string()}, environment);
    }

    // The state file is absent or a whole record; answers its phase ("" when absent).
    std::string stored_phase() {
        if (!fs::exists(state_file())) return "";
        nlohmann::json record;
        EXPECT_NO_THROW(record = state()) << file_bytes(state_file());
        EXPECT_TRUE(record.is_object() && record["phase"].is_string());
        return record.is_object() ? record.value("phase", "") : "";
    }
};

TEST_P(CrashMatrix, KilledRunLeavesAnInstallationTheNextRunsRecoverAndComplete) {
    const CrashCase& c = GetParam();
    write_job(CRASHED_ID, c.new_mode);
    std::string new_bytes = file_bytes(run_dir(CRASHED_ID) / "candidate");
    UpdaterExit crashed = run_crash_build(CRASHED_ID, {{"FOTARO_UPDATER_CRASH_AT", c.boundary}});
    ASSERT_EQ(crashed.signal, SIGKILL) << "the run never reached " << c.boundary;

    std::string installed_bytes = file_bytes(installed());
    EXPECT_TRUE(installed_bytes == old_bytes || installed_bytes == new_bytes);
    EXPECT_TRUE(is_executable(installed()));
    std::string phase = stored_phase();
    std::string persisted = c.boundary.substr(c.boundary.find(':') + 1);
    if (c.boundary.starts_with("persisted:")) {
        EXPECT_EQ(phase, persisted);
    } else if (c.boundary.starts_with("state-temp:")) {
        EXPECT_NE(phase, persisted);
    }
    bool had_backup = fs::exists(backup());
    std::string restorable = had_backup ? file_bytes(backup()) : installed_bytes;
    if (had_backup) {
        EXPECT_EQ(restorable, old_bytes);
    }

    write_job(RETRY_ID, "ack");
    std::size_t notices = old_launches_before_crash(c);
    EXPECT_EQ(launches_with({"--rollback-notice"}, notices).size(), notices);
    UpdaterExit retried = run_crash_build(RETRY_ID);
    EXPECT_TRUE(fs::directory_iterator(dir / "app") != fs::directory_iterator());
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "app"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".new")) << entry.path();
    if (recoverable(phase, had_backup)) {
        EXPECT_EQ(retried.status, 3);
        EXPECT_NE(file_bytes(run_dir(RETRY_ID) / "updater.log").find(RETRY), std::string::npos);
        EXPECT_EQ(file_bytes(installed()), restorable);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_EQ(launches_with({"--rollback-notice"}, notices + 1).size(), notices + 1);
        EXPECT_EQ(state()["phase"], "failed");
        EXPECT_EQ(state()["error"], "interrupted update recovered from phase " + phase);

        write_job(FINAL_ID, "ack");
        EXPECT_EQ(run_crash_build(FINAL_ID).status, 0);
        EXPECT_EQ(file_bytes(installed()), file_bytes(run_dir(FINAL_ID) / "candidate"));
    } else {
        // Nothing interrupted (never started, or complete): this run updates.
        EXPECT_TRUE(phase.empty() || phase == "complete" || phase == "failed") << phase;
        EXPECT_EQ(retried.status, 0);
        EXPECT_EQ(file_bytes(installed()), file_bytes(run_dir(RETRY_ID) / "candidate"));
    }
    EXPECT_TRUE(is_executable(installed()));
    EXPECT_EQ(state()["phase"], "complete");
    EXPECT_FALSE(fs::exists(backup()));
}

INSTANTIATE_TEST_SUITE_P(EveryBoundary, CrashMatrix, ::testing::ValuesIn(crash_cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             std::string name = info.param.new_mode + "_" + info.param.boundary;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace fotaro::updater::testing
