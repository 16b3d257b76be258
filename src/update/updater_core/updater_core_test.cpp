#include "core/digest.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/updater_test_support.h"
#include "support/waiting.h"
#include "update/updater_core/candidates.h"
#include "update/updater_core/health_wait.h"
#include "update/updater_core/installation_lock.h"
#include "update/updater_core/transaction_run.h"
#include "update/updater_core/updater_errors.h"
#include "update/updater_core/updater_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fotaro::updater {
namespace {
namespace fs = std::filesystem;
using fotaro::testing::eventually;
using namespace fotaro::updater::testing;

const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string RETRY = "an interrupted update was recovered; retry the update";

// An installation with an "old" stand-in and a "new" candidate, the launchers
// the updater uses (recorded), and every started process ended afterwards.
class UpdaterCore : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("FOTARO_TEST_LAUNCH_LOG", launch_log().c_str(), 1);
        make_test_program(installed(), "ack", "old");
        old_bytes = file_bytes(installed());
    }
    void TearDown() override {
        end_launches(launch_log());
        for (const std::vector<int>* pids : {&new_pids, &old_pids, &extra_pids})
            for (int pid : *pids) platform::terminate_process_group(pid);
    }

    fs::path installed() const { return dir / "app" / "fotaro"; }
    fs::path launch_log() const { return dir / "launches.jsonl"; }

    UpdateTransaction transaction(const std::string& candidate_mode, const std::string& id = ID) {
        UpdateTransaction t;
        t.update_id = id;
        t.version = "3.17";
        t.installed_exe = installed();
        t.candidate = dir / ("run-" + id) / "candidate";
        t.backup = installed().string() + ".backup";
        t.state_file = dir / "app" / ".fotaro.update-state.json";
        t.health_file = dir / ("run-" + id) / "health.json";
        t.health_timeout = 10.0;  // an acknowledging copy answers at once; failures shorten it
        t.parent_timeout = 0.5;
        t.process_exit_timeout = 1.0;
        make_test_program(t.candidate, candidate_mode, "new-" + id);
        new_bytes = file_bytes(t.candidate);
        return t;
    }

    void run(UpdateTransaction& t, const TerminateProcess& terminate = {}) {
        run_replacement(t, launch_new, launch_old, terminate);
    }

    nlohmann::json state() const {
        return nlohmann::json::parse(file_bytes(dir / "app" / ".fotaro.update-state.json"));
    }

    // The launches with exactly these arguments, waiting until there are `count`
    // (a started process records its launch a little later).
    std::vector<nlohmann::json> launches_with(const std::vector<std::string>& args, std::size_t count) const {
        std::vector<nlohmann::json> found;
        eventually([&] {
            found.clear();
            for (const nlohmann::json& launch : launches(launch_log()))
                if (launch["args"] == args) found.push_back(launch);
            return found.size() >= count;
        });
        return found;
    }

    fotaro::testing::TempDir dir;
    std::string old_bytes, new_bytes;
    std::vector<int> new_pids, old_pids, extra_pids;
    LaunchNew launch_new = [this](const fs::path& exe, const std::string& id, const std::string& version,
                                  const fs::path& health) -> std::optional<int> {
        int pid = platform::start_process(
            {exe.string(), "--post-update", id, "--expected-version", version, "--health-file", health.string()},
            exe.parent_path());
        new_pids.push_back(pid);
        return pid;
    };
    LaunchOld launch_old = [this](const fs::path& exe) {
        old_pids.push_back(platform::start_process({exe.string(), "--rollback-notice"}, exe.parent_path()));
    };
};

template <class Error, class Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

TEST_F(UpdaterCore, SwapsTheExecutablesAndCompletesOnAcknowledgement) {
    UpdateTransaction t = transaction("ack");
    run(t);
    EXPECT_EQ(file_bytes(installed()), new_bytes);
    EXPECT_TRUE(is_executable(installed()));
    EXPECT_FALSE(fs::exists(t.backup));
    EXPECT_FALSE(fs::exists(dir / "app" / (".fotaro." + ID + ".new")));
    EXPECT_EQ(state()["phase"], "complete");
    EXPECT_EQ(state()["error"], nullptr);
    ASSERT_EQ(new_pids.size(), 1u);
    auto started =
        launches_with({"--post-update", ID, "--expected-version", "3.17", "--health-file", t.health_file.string()}, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["cwd"], (dir / "app").string());
    EXPECT_EQ(started[0]["pid"], new_pids[0]);
}

TEST_F(UpdaterCore, StateFileHoldsEveryFieldSortedWithRawTextAndLineFeeds) {
    UpdateTransaction t = transaction("ack");
    t.version = "3.17 测试";
    t.error = "übel";
    persist_phase(t, UpdatePhase::STARTING);
    std::string text = file_bytes(t.state_file);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("3.17 测试"), std::string::npos);
    EXPECT_NE(text.find("übel"), std::string::npos);
    nlohmann::json record = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    std::size_t last = 0;
    for (auto& [key, value] : record.items()) {
        keys.push_back(key);
        std::size_t at = text.find("\"" + key + "\"");
        EXPECT_GT(at, last) << key << " is out of order";
        last = at;
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"backup", "candidate", "error", "expected_candidate_sha256", "health_file",
                                        "health_timeout", "installed_exe", "parent_pid", "parent_timeout", "phase",
                                        "process_exit_timeout", "state_file", "update_id", "version"}));
    EXPECT_EQ(record["phase"], "starting");
    EXPECT_EQ(record["parent_pid"], nullptr);
    EXPECT_EQ(record["expected_candidate_sha256"], nullptr);
    EXPECT_EQ(text.find("\"health_timeout\": 10.0"), text.find("\"health_timeout\""));
    EXPECT_EQ(record["process_exit_timeout"], 1.0);
}

TEST_F(UpdaterCore, DigestMismatchFailsBeforeAnythingMoves) {
    UpdateTransaction t = transaction("ack");
    t.expected_candidate_sha256 = std::string(64, 'A');
    std::string actual = sha256_file(t.candidate);
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(t); }),
              "candidate SHA256 mismatch: expected " + std::string(64, 'A') + ", got " + actual);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_EQ(file_bytes(t.candidate), new_bytes);
    EXPECT_FALSE(fs::exists(t.backup));
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], "candidate SHA256 mismatch: expected " + std::string(64, 'A') + ", got " + actual);
    EXPECT_TRUE(new_pids.empty());
}

TEST_F(UpdaterCore, UnwritableStateFileKeepsTheRunsFailureAndIsLogged) {
    UpdateTransaction t = transaction("ack");
    std::ofstream(dir / "not-a-folder") << "a file";
    t.state_file = dir / "not-a-folder" / "state.json";
    t.expected_candidate_sha256 = std::string(64, 'A');
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view level, std::string_view message) {
        lines.push_back(std::string(level) + ": " + std::string(message));
    });
    const std::string error = error_of<ReplacementFailed>([&] { run(t); });
    set_log_sink({});
    EXPECT_EQ(error.rfind("candidate SHA256 mismatch: ", 0), 0u) << error;
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARNING: could not record the failed update in " + t.state_file.string() + ": ", 0), 0u)
        << lines[0];
}

TEST_F(UpdaterCore, MatchingDigestInUpperCaseIsAccepted) {
    UpdateTransaction t = transaction("ack");
    std::string digest = sha256_file(t.candidate);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t.expected_candidate_sha256 = digest;
    run(t);
    EXPECT_EQ(file_bytes(installed()), new_bytes);
}

TEST_F(UpdaterCore, LeftoverBackupAndStagingAreCleared) {
    UpdateTransaction t = transaction("ack");
    std::ofstream(t.backup) << "an old backup";
    std::ofstream(quarantine_path(t)) << "an older quarantine";
    fs::path leftover_staging = dir / "app" / ".fotaro.ffffffffffffffffffffffffffffffff.new";
    std::ofstream(leftover_staging) << "killed run";
    run(t);
    EXPECT_EQ(file_bytes(installed()), new_bytes);
    EXPECT_FALSE(fs::exists(t.backup));
    EXPECT_FALSE(fs::exists(quarantine_path(t)));
    EXPECT_FALSE(fs::exists(leftover_staging));
}

TEST_F(UpdaterCore, EachHealthFailureStopsTheNewVersionAndRestoresTheOld) {
    struct Case {
        std::string mode, reason;
    };
    const std::vector<Case> cases = {
        {"silent", "health file was not created"},     {"ack-array", "health payload is not an object"},
        {"ack-other-id", "health update_id mismatch"}, {"ack-long-version", "health version mismatch"},
        {"ack-healthy-1", "health flag is not true"},  {"ack-garbage", "health file is unreadable: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string id = std::string(31, '0') + std::to_string(++n);
        UpdateTransaction t = transaction(c.mode, id);
        t.health_timeout = 1.5;
        std::string error = error_of<HealthCheckFailed>([&] { run(t); });
        EXPECT_EQ(error.substr(0, c.reason.size()), c.reason);
        EXPECT_EQ(file_bytes(installed()), old_bytes);
        EXPECT_FALSE(fs::exists(t.backup));
        ASSERT_FALSE(new_pids.empty());
        EXPECT_FALSE(platform::is_process_running(new_pids.back()));
        EXPECT_EQ(launches_with({"--rollback-notice"}, n).size(), static_cast<std::size_t>(n));
        EXPECT_EQ(state()["phase"], "failed");
        EXPECT_EQ(state()["error"], error);
    }
}

TEST_F(UpdaterCore, NewVersionThatWillNotStopKeepsTheBackupForTheNextRun) {
    UpdateTransaction t = transaction("silent");
    t.health_timeout = 1.0;
    std::string error = error_of<ReplacementFailed>([&] { run(t, [](int) {}); });
    ASSERT_EQ(new_pids.size(), 1u);
    EXPECT_EQ(error, "health file was not created; new process " + std::to_string(new_pids[0]) +
                         " did not exit before rollback");
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], error);
    EXPECT_EQ(file_bytes(t.backup), old_bytes);
    EXPECT_EQ(file_bytes(installed()), new_bytes);
    EXPECT_TRUE(old_pids.empty());

    platform::terminate_process_group(new_pids[0]);
    UpdateTransaction next = transaction("ack", "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(next); }), RETRY);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_FALSE(fs::exists(t.backup));
    EXPECT_EQ(launches_with({"--rollback-notice"}, 1).size(), 1u);
    EXPECT_EQ(state()["error"], "interrupted update recovered from phase failed");
}

TEST_F(UpdaterCore, FailedTerminationIsReportedAfterTheRollback) {
    UpdateTransaction t = transaction("silent");
    t.health_timeout = 1.0;
    auto refuse_then_kill = [](int pid) {
        platform::terminate_process_group(pid);
        throw std::runtime_error("permission denied");
    };
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(t, refuse_then_kill); }),
              "failed to terminate new process: permission denied");
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_EQ(state()["error"], "health file was not created; failed to terminate new process: permission denied");
}

TEST_F(UpdaterCore, LaunchFailureRollsBack) {
    UpdateTransaction t = transaction("ack");
    LaunchNew refuse = [](auto&&...) -> std::optional<int> { throw std::runtime_error("no such program"); };
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run_replacement(t, refuse, launch_old); }),
              "new executable failed to launch: no such program");
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_EQ(launches_with({"--rollback-notice"}, 1).size(), 1u);
    EXPECT_EQ(state()["phase"], "failed");
}

TEST_F(UpdaterCore, RollbackWithoutBackupFails) {
    UpdateTransaction t = transaction("ack");
    t.error = "health file was not created";
    EXPECT_EQ(error_of<ReplacementFailed>([&] { rollback(t, launch_old); }), "rollback backup is missing");
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], "rollback backup is missing");
    EXPECT_TRUE(old_pids.empty());
}

TEST_F(UpdaterCore, StateLeftInReplacingRestoresAndStartsTheOldVersionFirst) {
    UpdateTransaction crashed = transaction("ack");
    fs::copy_file(installed(), crashed.backup);
    fs::copy_file(crashed.candidate, installed(), fs::copy_options::overwrite_existing);
    persist_phase(crashed, UpdatePhase::REPLACING);

    UpdateTransaction next = transaction("ack", "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(next); }), RETRY);
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_FALSE(fs::exists(next.backup));
    EXPECT_TRUE(new_pids.empty());
    ASSERT_EQ(launches_with({"--rollback-notice"}, 1).size(), 1u);
    EXPECT_EQ(launches(launch_log()).size(), 1u);
    EXPECT_EQ(state()["phase"], "failed");
    EXPECT_EQ(state()["error"], "interrupted update recovered from phase replacing");
}

TEST_F(UpdaterCore, NothingToRecoverFromPreparingOrComplete) {
    for (UpdatePhase phase : {UpdatePhase::PREPARING, UpdatePhase::COMPLETE}) {
        UpdateTransaction t = transaction("ack");
        persist_phase(t, phase);
        EXPECT_FALSE(recover_interrupted(t, launch_old));
    }
    EXPECT_TRUE(old_pids.empty());
}

TEST_F(UpdaterCore, UnreadableStateFailsTheRun) {
    UpdateTransaction t = transaction("ack");
    for (std::string content : {"{\"phase\": \"sideways\"}", "not json", "{}"}) {
        std::ofstream(t.state_file, std::ios::trunc) << content;
        std::string error = error_of<ReplacementFailed>([&] { recover_interrupted(t, launch_old); });
        EXPECT_EQ(error.rfind("transaction state is unreadable: ", 0), 0u) << error;
    }
}

TEST_F(UpdaterCore, RecoveryWithoutBackupOrInstalledFileCannotRecover) {
    UpdateTransaction t = transaction("ack");
    persist_phase(t, UpdatePhase::HEALTH_WAIT);
    fs::remove(installed());
    EXPECT_EQ(error_of<ReplacementFailed>([&] { recover_interrupted(t, launch_old); }),
              "interrupted update cannot be recovered: installed executable and backup are missing");
    EXPECT_EQ(state()["error"],
              "interrupted update recovered from phase health_wait; installed executable and backup are missing");
}

TEST_F(UpdaterCore, SecondUpdaterIsTurnedAwayByTheLock) {
    UpdateTransaction t = transaction("ack");
    InstallationLock held(installed());
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(t); }),
              "an update is already in progress for " + installed().string());
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_FALSE(fs::exists(t.state_file));
    EXPECT_EQ(file_bytes(dir / "app" / ".fotaro.update.lock"), std::string(1, '\0'));
}

TEST_F(UpdaterCore, LiveParentPastItsTimeoutReplacesNothingAndRecoversNothing) {
    int parent = platform::start_process({installed().string()}, dir.path());
    extra_pids.push_back(parent);
    // An interrupted transaction waits too: its recovery must not start the old
    // version while the parent still runs.
    UpdateTransaction crashed = transaction("ack");
    persist_phase(crashed, UpdatePhase::HEALTH_WAIT);
    UpdateTransaction t = transaction("ack", "fedcba9876543210fedcba9876543210");
    t.parent_pid = parent;
    EXPECT_EQ(error_of<ReplacementFailed>([&] { run(t); }),
              "parent process " + std::to_string(parent) + " did not exit");
    EXPECT_EQ(file_bytes(installed()), old_bytes);
    EXPECT_TRUE(old_pids.empty());
    EXPECT_EQ(launches_with({}, 1).size(), 1u);  // only the parent itself
    EXPECT_EQ(state()["phase"], "failed");
}

TEST_F(UpdaterCore, ExitedUnreapedParentCountsAsGone) {
    fs::path quitter = dir / "quitter";
    make_test_program(quitter, "exit", "quit");
    int parent = platform::start_process({quitter.string()}, dir.path());
    // Wait until it is a zombie: exited, never reaped.
    auto state_of = [&] {
        std::ifstream stat("/proc/" + std::to_string(parent) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state;
    };
    ASSERT_TRUE(eventually([&] { return state_of() == "Z"; }));
    EXPECT_TRUE(wait_for_parent_exit(parent, 2.0));
    EXPECT_EQ(state_of(), "Z");  // the wait did not reap it
    UpdateTransaction t = transaction("ack");
    t.parent_pid = parent;
    t.parent_timeout = 2.0;
    run_replacement(t, launch_new, launch_old);
    EXPECT_EQ(file_bytes(installed()), new_bytes);
    EXPECT_FALSE(platform::is_process_running(parent));  // reaped now: a zombie never counts
}

TEST_F(UpdaterCore, RunningProcessIsNotGone) {
    int pid = platform::start_process({installed().string()}, dir.path());
    extra_pids.push_back(pid);
    EXPECT_TRUE(platform::is_process_running(pid));
    EXPECT_FALSE(wait_for_parent_exit(pid, 0.3));
    EXPECT_FALSE(wait_for_parent_exit(pid, 0.3, platform::is_process_running));
    platform::terminate_process_group(pid);
    EXPECT_TRUE(eventually([&] { return !platform::is_process_running(pid); }));
}

TEST_F(UpdaterCore, HealthWaitAcceptsOnlyAMatchingAcknowledgement) {
    fs::path health = dir / "health.json";
    std::ofstream(health) << R"({"healthy": true, "pid": 7, "update_id": ")" << ID << R"(", "version": "3.17"})";
    EXPECT_EQ(wait_for_health(health, ID, "3.17", 1.0).pid, 7);
    std::ofstream(health, std::ios::trunc) << std::string(MAX_HEALTH_FILE_BYTES + 1, ' ');
    std::string error = error_of<HealthCheckFailed>([&] { wait_for_health(health, ID, "3.17", 0.3); });
    EXPECT_EQ(error.rfind("health file is unreadable: ", 0), 0u) << error;
}

class Candidates : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(base) << std::string(20000, 'a') << "old build";
        std::ofstream(wanted) << std::string(20000, 'a') << "new build, a little longer";
    }
    fs::path script(const std::string& name, const std::string& body) {
        fs::path path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fotaro::testing::TempDir dir;
    fs::path base = dir / "installed";
    fs::path wanted = dir / "wanted";
    fs::path patch = dir / "update.xdelta";
    fs::path candidate = dir / "out" / "candidate";
};

TEST_F(Candidates, RealXdeltaPatchProducesTheNewExecutable) {
    ASSERT_EQ(std::system(("xdelta3 -e -s " + base.string() + " " + wanted.string() + " " + patch.string()).c_str()),
              0);
    apply_xdelta("/usr/bin/xdelta3", base, patch, candidate);
    EXPECT_EQ(file_bytes(candidate), file_bytes(wanted));
    std::ofstream(patch, std::ios::trunc) << "not a patch";
    std::string error = error_of<PatchFailed>([&] { apply_xdelta("/usr/bin/xdelta3", base, patch, candidate); });
    EXPECT_EQ(error.rfind("xdelta failed with exit code ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(candidate));
}

TEST_F(Candidates, DecoderFailuresAreReported) {
    struct Case {
        std::string name, body;
        double timeout;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"sleeper", "sleep 30", 0.5, "xdelta timed out after 0.5 seconds"},
        {"complainer", "echo out; echo '  bad patch  ' >&2; exit 3", 5, "xdelta failed with exit code 3: bad patch"},
        {"talker", "echo '  only output '; exit 2", 5, "xdelta failed with exit code 2: only output"},
        {"mute", "exit 1", 5, "xdelta failed with exit code 1: no diagnostics"},
        {"idler", "exit 0", 5, "xdelta succeeded but candidate output is missing"},
    };
    for (const Case& c : cases) {
        std::ofstream(candidate.string()) << "left from before";  // folder missing: created by the run
        fs::path decoder = script(c.name, c.body);
        EXPECT_EQ(error_of<PatchFailed>([&] { apply_xdelta(decoder, base, patch, candidate, c.timeout); }), c.error);
        EXPECT_FALSE(fs::exists(candidate)) << c.name;
    }
    std::string error = error_of<PatchFailed>([&] { apply_xdelta(dir / "missing", base, patch, candidate); });
    EXPECT_EQ(error.rfind("xdelta could not start: ", 0), 0u) << error;
}

TEST(CandidateTexts, TimeLimitIsWrittenAsADecimalNumber) {
    EXPECT_EQ(decimal_seconds(120), "120.0");
    EXPECT_EQ(decimal_seconds(0.5), "0.5");
    EXPECT_EQ(decimal_seconds(2.25), "2.25");
}

TEST_F(Candidates, FullCandidateIsCopiedWithModeAndTimes) {
    fs::permissions(wanted, fs::perms::owner_all | fs::perms::group_read);
    fs::last_write_time(wanted, fs::file_time_type::clock::now() - std::chrono::hours(50));
    prepare_full_candidate(wanted, base);
    EXPECT_EQ(file_bytes(base), file_bytes(wanted));
    EXPECT_EQ(fs::status(base).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(base), fs::last_write_time(wanted));
    EXPECT_FALSE(fs::exists(base.string() + ".tmp"));
    EXPECT_EQ(error_of<PatchFailed>([&] { prepare_full_candidate(dir / "gone", base); }),
              "downloaded executable is missing: " + (dir / "gone").string());
}

}  // namespace
}  // namespace fotaro::updater
