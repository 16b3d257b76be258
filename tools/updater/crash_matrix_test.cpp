// The updater killed at every step boundary, and at seeded random boundaries
// across runs of healthy and unhealthy new versions: whatever the moment, the
// installation holds an executable whole, the state file is whole, the next run
// rolls forward to a new version in place that proves healthy (else back to the
// old one), and the runs end on the newest healthy version with no backup left.
#include "updater_run_test.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <set>

namespace fotaro::updater::testing {
namespace {

const std::string CRASHED_ID = "00000000000000000000000000000001";
const std::string RETRY_ID = "00000000000000000000000000000002";
const std::string FINAL_ID = "00000000000000000000000000000003";
const std::string RETRY = "an interrupted update was recovered; retry the update";
const std::string COMPLETED = "an interrupted update was completed; retry the update";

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

// Phases after which the new executable may be in place and is checked again.
bool after_swap(const std::string& phase) {
    return phase == "replacing" || phase == "starting" || phase == "health_wait";
}

// Runs of the updater's test build, which crashes where the environment says.
class CrashRuns : public UpdaterRun {
protected:
    UpdaterExit run_crash_build(const std::string& id, const std::map<std::string, std::string>& extra = {}) {
        // A silent copy (the candidate, or one in place that a recovery starts
        // again) is given up after half a second; an acknowledging one answers at once.
        auto silent = [](const fs::path& file) { return file_bytes(file).find("MODE:silent") != std::string::npos; };
        std::string health_timeout = silent(run_dir(id) / "candidate") || silent(installed()) ? "0.5" : "10";
        std::map<std::string, std::string> environment = {{"FOTARO_UPDATER_HEALTH_TIMEOUT", health_timeout},
                                                          {"FOTARO_UPDATER_EXIT_TIMEOUT", "5"},
                                                          {"FOTARO_UPDATER_SETTLE_TIMEOUT", "0.2"}};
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

class CrashMatrix : public CrashRuns, public ::testing::WithParamInterface<CrashCase> {};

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
    const bool rolls_forward = after_swap(phase) && installed_bytes == new_bytes && c.new_mode == "ack";
    if (recoverable(phase, had_backup) && rolls_forward) {
        // The new version in place acknowledges again: the update is completed, not undone.
        EXPECT_EQ(retried.status, 3);
        EXPECT_NE(file_bytes(run_dir(RETRY_ID) / "updater.log").find(COMPLETED), std::string::npos);
        EXPECT_EQ(file_bytes(installed()), new_bytes);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_EQ(state()["phase"], "complete");
        EXPECT_EQ(launches_with({"--rollback-notice"}, notices).size(), notices);

        write_job(FINAL_ID, "ack");
        EXPECT_EQ(run_crash_build(FINAL_ID).status, 0);
        EXPECT_EQ(file_bytes(installed()), file_bytes(run_dir(FINAL_ID) / "candidate"));
    } else if (recoverable(phase, had_backup)) {
        EXPECT_EQ(retried.status, 3);
        EXPECT_NE(file_bytes(run_dir(RETRY_ID) / "updater.log").find(RETRY), std::string::npos);
        EXPECT_EQ(file_bytes(installed()), restorable);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_EQ(launches_with({"--rollback-notice"}, notices + 1).size(), notices + 1);
        EXPECT_EQ(state()["phase"], "failed");
        EXPECT_TRUE(state()["error"].get<std::string>().starts_with("interrupted update recovered from phase " + phase))
            << state()["error"];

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

// One seeded story: up to three runs killed at a random boundary (the n-th
// reached), each with a new version that acknowledges, stays silent, or
// acknowledges and exits; then acknowledging runs until one completes.
class RandomKills : public CrashRuns, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomKills, EndOnTheNewestHealthyVersionWithoutBackup) {
    std::mt19937 random(GetParam());
    const std::vector<std::string> modes = {"ack", "silent", "ack-exit"};
    std::set<std::string> whole = {old_bytes};  // every executable that may be in place
    std::set<std::string> healthy = {old_bytes};
    int job = 0;
    auto next_id = [&] {
        std::string id = std::to_string(++job);
        return std::string(32 - id.size(), '0') + id;
    };
    for (int crashes = 0; crashes < 3; ++crashes) {
        const std::string id = next_id();
        const std::string mode = modes[random() % modes.size()];
        write_job(id, mode);
        const std::string bytes = file_bytes(run_dir(id) / "candidate");
        whole.insert(bytes);
        if (mode == "ack") healthy.insert(bytes);
        const std::string after = std::to_string(1 + random() % 24);
        const UpdaterExit exit = run_crash_build(id, {{"FOTARO_UPDATER_CRASH_AFTER", after}});
        EXPECT_TRUE(whole.count(file_bytes(installed()))) << mode << " killed after " << after;
        stored_phase();
        if (exit.signal != SIGKILL) {
            // The run ended by itself: what it left in place is healthy.
            EXPECT_TRUE(healthy.count(file_bytes(installed()))) << mode << ", exit " << exit.status;
            break;
        }
    }
    std::string newest;
    UpdaterExit last;
    for (int tries = 0; tries < 3; ++tries) {
        const std::string id = next_id();
        write_job(id, "ack");
        newest = file_bytes(run_dir(id) / "candidate");
        last = run_crash_build(id);
        if (last.status != 3) break;
        // A recovery answered "retry": it left a healthy version in place.
        EXPECT_TRUE(healthy.count(file_bytes(installed())));
        EXPECT_FALSE(fs::exists(backup()));
    }
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(file_bytes(installed()), newest);
    EXPECT_TRUE(is_executable(installed()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(state()["phase"], "complete");
}

INSTANTIATE_TEST_SUITE_P(Seeded, RandomKills, ::testing::Range(0u, 50u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "seed_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace fotaro::updater::testing
