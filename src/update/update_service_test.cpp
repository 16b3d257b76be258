#include "update/update_service.h"

#include "core/atomic_file.h"
#include "support/expect_error.h"
#include "support/local_https_server.h"
#include "support/temp_dir.h"
#include "update/update_errors.h"
#include "update/updater_launch.h"
#include "update/xdelta_patch.h"
#include "update_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace fotaro::update {
namespace {

namespace fs = std::filesystem;
namespace support = fotaro::testing;
using namespace std::chrono_literals;
using update_sim::Fault;
using update_sim::FaultKind;
using update_sim::FullRelease;

using fotaro::testing::write_bytes;

// A real executable of this machine with `tag` appended: a valid ELF file
// whose digest differs from tag to tag.
std::string executable_bytes(const std::string& tag) { return read_file_bytes("/usr/bin/true") + tag; }

std::string sim_path(const update_sim::Simulator& simulator, const std::string& url) {
    return url.substr(simulator.base_url().size());
}

class FullUpdate : public ::testing::Test {
public:
    FullUpdate() : policy_(support::test_outbound_policy({}, simulator.ca_file())) {
        write_bytes(base, executable_bytes("build 3.17"));
        write_bytes(next, executable_bytes("build 3.18 with changes"));
        write_bytes(installed, read_file_bytes(base));
        fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        simulator.publish_full(FullRelease{.version = "3.17", .executable = base});
        release = simulator.publish_full(
            FullRelease{.version = "3.18", .executable = next, .base_executable = base, .base_version = "3.17"});
        settings.current_version = "3.17";
        settings.current_exe_path = installed;
        settings.manifest_url = simulator.base_url() + update_sim::FULL_MANIFEST_PATH;
        settings.signature_url = simulator.base_url() + update_sim::FULL_SIGNATURE_PATH;
        settings.public_key_text = simulator.public_key_text();
        settings.allowed_hosts = {"127.0.0.1"};
        settings.temp_root = folder / "store" / "full";
        settings.updater_launcher = [this](const fs::path& job) { launched.push_back(job); };
        settings.patch_applier = [this](const fs::path& base_file, const fs::path& patch, const fs::path& output) {
            ++decoder_runs;
            apply_xdelta_patch(base_file, patch, output);
        };
        settings.timing.pause = [](std::chrono::milliseconds) {};
        settings.on_progress = [this](const UpdateProgress& p) {
            if (stages.empty() || stages.back().first != p.stage) stages.emplace_back(p.stage, p.progress);
        };
    }

    UpdateService service() { return UpdateService(create_session(false), settings); }
    bool requested(const std::string& path) const {
        for (const auto& request : simulator.requests()) {
            if (request.path == path) return true;
        }
        return false;
    }
    // The progress value at which `stage` began, or -1.
    int stage_start(const std::string& stage) const {
        for (const auto& [name, value] : stages) {
            if (name == stage) return value;
        }
        return -1;
    }
    // Serves a manifest changed by `change`, signed again.
    void republish(const std::function<void(nlohmann::ordered_json&)>& change) {
        auto manifest = nlohmann::ordered_json::parse(release.manifest);
        change(manifest);
        const std::string bytes = manifest.dump();
        simulator.put_file(update_sim::FULL_MANIFEST_PATH, bytes);
        simulator.put_file(update_sim::FULL_SIGNATURE_PATH, simulator.sign(bytes));
    }

    update_sim::Simulator simulator;
    support::ScopedOutboundPolicy policy_;
    support::TempDir folder;
    fs::path base = folder / "builds" / "3.17";
    fs::path next = folder / "builds" / "3.18";
    fs::path installed = folder / "install" / "fotaro";
    update_sim::PublishedRelease release;
    UpdateServiceSettings settings;
    std::vector<fs::path> launched;
    int decoder_runs = 0;
    std::vector<std::pair<std::string, int>> stages;
};

TEST_F(FullUpdate, CheckReportsTheSignedRelease) {
    UpdateService updates = service();
    const UpdateCheck check = updates.check();
    EXPECT_TRUE(check.has_update);
    EXPECT_EQ(check.current, "3.17");
    EXPECT_EQ(check.latest, "3.18");
    EXPECT_EQ(check.update_type, "full");
    EXPECT_EQ(check.download_url, "");
    EXPECT_EQ(check.minimum_supported_version, "3.0");
}

TEST_F(FullUpdate, MetadataThatIsNotTrustedIsRefused) {
    struct Case {
        std::string name;
        std::function<void(FullUpdate&)> serve;
        std::string error;
        bool signature_fetched = true;
    };
    const std::string port = std::to_string(simulator.port());
    const Case cases[] = {
        {"one manifest byte changed",
         [](FullUpdate& t) {
             std::string bytes = t.release.manifest;
             bytes[bytes.find("3.18")] = '4';
             t.simulator.put_file(update_sim::FULL_MANIFEST_PATH, bytes);
         },
         "manifest signature verification failed"},
        {"65-byte signature",
         [](FullUpdate& t) { t.simulator.corrupt_signature(update_sim::SignatureFault::length_65); },
         "manifest signature verification failed"},
        {"base64 signature",
         [](FullUpdate& t) { t.simulator.corrupt_signature(update_sim::SignatureFault::base64_text); },
         "manifest signature verification failed"},
        {"5,000-byte signature",
         [](FullUpdate& t) { t.simulator.put_file(update_sim::FULL_SIGNATURE_PATH, std::string(5000, 's')); },
         "update metadata response is too large"},
        {"manifest of 1 MiB + 1",
         [](FullUpdate& t) {
             const std::string bytes =
                 t.release.manifest + std::string(MAX_MANIFEST_BYTES + 1 - t.release.manifest.size(), ' ');
             t.simulator.put_file(update_sim::FULL_MANIFEST_PATH, bytes);
             t.simulator.put_file(update_sim::FULL_SIGNATURE_PATH, t.simulator.sign(bytes));
         },
         "update metadata response is too large", false},
        {"manifest redirected to a foreign host",
         [port](FullUpdate& t) {
             t.simulator.add_fault(Fault{.path = update_sim::FULL_MANIFEST_PATH,
                                         .kind = FaultKind::redirect,
                                         .status = 302,
                                         .location = "https://localhost:" + port + update_sim::FULL_MANIFEST_PATH});
         },
         "update URL host is not approved", false},
        {"manifest redirect without Location",
         [](FullUpdate& t) {
             t.simulator.add_fault(
                 Fault{.path = update_sim::FULL_MANIFEST_PATH, .kind = FaultKind::redirect_no_location, .status = 301});
         },
         "update metadata redirect has no Location header", false},
        {"full URL on a foreign host",
         [port](FullUpdate& t) {
             t.republish([&](nlohmann::ordered_json& m) {
                 m["full"]["url"] = "https://localhost:" + port + "/releases/fotaro/full/3.18/fotaro";
             });
         },
         "update URL host is not approved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.replay_manifest("3.18");
        simulator.clear_faults();
        simulator.clear_requests();
        c.serve(*this);
        UpdateService updates = service();
        std::string message = "<no error>";
        try {
            updates.check();
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.error);
        EXPECT_EQ(requested(update_sim::FULL_SIGNATURE_PATH), c.signature_fetched);
    }
}

TEST_F(FullUpdate, PatchPreparesTheCandidateAndHandsOver) {
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_TRUE(answer.started) << answer.error;
    EXPECT_EQ(answer.message, "更新已准备完成，即将重启");
    const UpdateProgress progress = updates.progress();
    EXPECT_EQ(progress.status, "ready");
    EXPECT_EQ(progress.stage, "ready_to_restart");
    EXPECT_EQ(progress.progress, 100);
    EXPECT_EQ(progress.downloaded, release.full_size);
    EXPECT_EQ(decoder_runs, 1);
    EXPECT_FALSE(requested(sim_path(simulator, release.full_url)));
    EXPECT_EQ(stages, (std::vector<std::pair<std::string, int>>{{"checking", 0},
                                                                {"downloading_patch", 5},
                                                                {"applying_patch", 45},
                                                                {"verifying", 55},
                                                                {"ready_to_restart", 100}}));
    EXPECT_EQ(stage_start("applying_patch"), 45);
    EXPECT_EQ(stage_start("patch_failed"), -1);

    ASSERT_EQ(launched.size(), 1u);
    const fs::path run_folder = launched[0].parent_path();
    EXPECT_EQ(run_folder.parent_path(), settings.temp_root);
    EXPECT_EQ(run_folder.filename().string().size(), 32u);
    const std::string job_text = read_file_bytes(launched[0]);
    const auto job = nlohmann::ordered_json::parse(job_text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : job.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "expected_sha256", "installed_exe", "mode", "parent_pid",
                                              "temp_dir", "update_id", "version"}));
    EXPECT_EQ(job["mode"], "replace");
    EXPECT_EQ(job["candidate"], (run_folder / "candidate.exe").string());
    EXPECT_EQ(job["expected_sha256"], release.full_sha256);
    EXPECT_EQ(job["installed_exe"], installed.string());
    EXPECT_EQ(job["parent_pid"], ::getpid());
    EXPECT_EQ(job["temp_dir"], run_folder.string());
    EXPECT_EQ(job["update_id"], run_folder.filename().string());
    EXPECT_EQ(job["version"], "3.18");
    EXPECT_EQ(read_file_bytes(run_folder / "candidate.exe"), read_file_bytes(next));
    EXPECT_EQ(fs::status(run_folder / "candidate.exe").permissions(), fs::status(installed).permissions());
}

TEST_F(FullUpdate, PatchesThatCannotServeFallBackToTheFullDownload) {
    struct Case {
        std::string name;
        std::function<void(FullUpdate&)> setup;
        int decoder_runs;
        int full_start;
        bool patch_failed;
    };
    const Case cases[] = {
        {"installed build is not the patch's base",
         [](FullUpdate& t) { write_bytes(t.installed, executable_bytes("a local build")); }, 0, 5, false},
        {"tampered patch",
         [](FullUpdate& t) {
             t.simulator.add_fault(Fault{
                 .path = sim_path(t.simulator, t.release.patch_url), .kind = FaultKind::wrong_bytes, .times = -1});
         },
         0, 55, true},
        {"patch decodes to the wrong file",
         [](FullUpdate& t) {
             // A genuine VCDIFF patch from the base, but to another file.
             write_bytes(t.folder / "other", executable_bytes("not the release"));
             const fs::path patch = t.folder / "wrong.xdelta";
             const std::string command = std::string("/usr/bin/xdelta3 -e -f -s ") + t.base.string() + " " +
                                         (t.folder / "other").string() + " " + patch.string();
             ASSERT_EQ(std::system(command.c_str()), 0);
             const std::string bytes = read_file_bytes(patch);
             const std::string path = "/releases/fotaro/full/3.18/wrong.xdelta";
             t.simulator.put_file(path, bytes);
             t.republish([&](nlohmann::ordered_json& m) {
                 auto& entry = m["patches"]["3.17"];
                 entry["url"] = t.simulator.base_url() + path;
                 entry["size"] = bytes.size();
                 entry["sha256"] = update_sim::sha256_hex(bytes);
             });
         },
         1, 55, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.replay_manifest("3.18");
        simulator.clear_faults();
        write_bytes(installed, read_file_bytes(base));
        decoder_runs = 0;
        stages.clear();
        launched.clear();
        c.setup(*this);
        UpdateService updates = service();
        const StartAnswer answer = updates.start();
        EXPECT_TRUE(answer.started) << answer.error;
        EXPECT_EQ(updates.progress().status, "ready");
        EXPECT_EQ(decoder_runs, c.decoder_runs);
        EXPECT_EQ(stage_start("downloading_full"), c.full_start);
        EXPECT_EQ(stage_start("patch_failed") == 55, c.patch_failed);
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(read_file_bytes(launched[0].parent_path() / "candidate.exe"), read_file_bytes(next));
    }
}

TEST_F(FullUpdate, WrongFullBytesEndInErrorWithoutJobOrLaunch) {
    write_bytes(installed, executable_bytes("a local build"));
    simulator.add_fault(
        Fault{.path = sim_path(simulator, release.full_url), .kind = FaultKind::wrong_bytes, .times = -1});
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_FALSE(answer.started);
    EXPECT_EQ(answer.error.rfind("Artifact SHA-256 mismatch", 0), 0u) << answer.error;
    EXPECT_EQ(answer.message, "更新失败：" + answer.error);
    const UpdateProgress progress = updates.progress();
    EXPECT_EQ(progress.status, "error");
    EXPECT_EQ(progress.stage, "error");
    EXPECT_TRUE(launched.empty());
    for (const auto& entry : fs::recursive_directory_iterator(settings.temp_root)) {
        EXPECT_NE(entry.path().filename(), "job.json");
    }
    // The lock is free again.
    simulator.clear_faults();
    EXPECT_TRUE(updates.start().started);
}

TEST_F(FullUpdate, AStaticManifestServedAsTheFullOneIsRefusedByName) {
    const std::string bytes = R"({"layers":{"static":{"files":[]}},"notes":"","version":"3.18"})";
    simulator.put_file(update_sim::FULL_MANIFEST_PATH, bytes);
    simulator.put_file(update_sim::FULL_SIGNATURE_PATH, simulator.sign(bytes));
    UpdateService updates = service();
    EXPECT_EQ(testing::error_message<ManifestValidationError>([&] { updates.check(); }),
              "full update manifest refused: the signed document is a static update manifest");
}

TEST_F(FullUpdate, ReplayedOlderManifestDownloadsNothing) {
    simulator.replay_manifest("3.17");
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_FALSE(answer.started);
    EXPECT_EQ(answer.message, "当前已是最新版本");
    EXPECT_EQ(updates.progress().status, "idle");
    EXPECT_EQ(updates.progress().stage, "checking");
    for (const auto& request : simulator.requests()) {
        EXPECT_TRUE(request.path == update_sim::FULL_MANIFEST_PATH || request.path == update_sim::FULL_SIGNATURE_PATH)
            << request.path;
    }
    EXPECT_TRUE(launched.empty());
}

TEST_F(FullUpdate, AnOlderManifestThanOneVerifiedBeforeIsRefused) {
    EXPECT_EQ(service().check().latest, "3.18");
    simulator.replay_manifest("3.17");
    for (int process = 0; process < 2; ++process) {  // the same service, and a new one on the same store
        UpdateService updates = service();
        EXPECT_EQ(testing::error_message<UpdateManifestError>([&] { updates.check(); }),
                  "已安装更新的版本，拒绝旧的更新清单");
    }
    simulator.replay_manifest("3.18");
    EXPECT_EQ(service().check().latest, "3.18");
}

TEST_F(FullUpdate, TheWorkAreaKeepsOnlyTheLastRunAcrossFiveUpdates) {
    for (int update = 1; update <= 5; ++update) {
        UpdateService updates = service();
        ASSERT_TRUE(updates.start().started) << update;
        int runs = 0;
        for (const auto& entry : fs::directory_iterator(settings.temp_root)) runs += entry.is_directory();
        EXPECT_EQ(runs, std::min(update, 2)) << update;  // the one prepared now and the one before
    }
    EXPECT_EQ(launched.size(), 5u);
    EXPECT_TRUE(fs::exists(launched.back()));
}

TEST_F(FullUpdate, OneRunAtATime) {
    settings.background = true;
    write_bytes(installed, executable_bytes("a local build"));
    simulator.add_fault(
        Fault{.path = sim_path(simulator, release.full_url), .kind = FaultKind::stall, .bytes = 10, .delay = 1500ms});
    UpdateService updates = service();
    const StartAnswer first = updates.start();
    EXPECT_TRUE(first.started);
    EXPECT_EQ(first.message, "更新已开始");
    const StartAnswer second = updates.start();
    EXPECT_FALSE(second.started);
    EXPECT_EQ(second.message, "更新已在进行中");
    EXPECT_EQ(second.error, "update_in_progress");
    const auto ended = [&] { return updates.progress().status == "ready" || updates.progress().status == "error"; };
    for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(updates.progress().status, "ready");
}

// Each answer drips one byte every two seconds, far inside the read time-out:
// only the whole-transfer deadline (here its floor, 300 ms) ends it.
TEST_F(FullUpdate, DrippingAnswersAreAbandonedAtTheirDeadline) {
    settings.timing.deadline_floor = 300ms;
    settings.timing.slowest_bytes_per_second = 1ull << 40;
    struct Case {
        std::string name;
        std::string path;
        bool at_check;  // else during the run's download
    };
    const std::vector<Case> cases = {
        {"manifest", update_sim::FULL_MANIFEST_PATH, true},
        {"signature", update_sim::FULL_SIGNATURE_PATH, true},
        {"artifact", sim_path(simulator, release.full_url), false},
    };
    write_bytes(installed, executable_bytes("a local build"));  // no patch fits: the full file is fetched
    for (const Case& c : cases) {
        simulator.clear_faults();
        simulator.add_fault(Fault{.path = c.path, .kind = FaultKind::drip, .bytes = 1, .delay = 2000ms, .times = -1});
        UpdateService updates = service();
        if (c.at_check) {
            try {
                updates.check();
                ADD_FAILURE() << c.name << ": the check answered";
            } catch (const HttpTransportError& error) {
                EXPECT_TRUE(error.timed_out()) << c.name << ": " << error.what();
            }
            continue;
        }
        const StartAnswer answer = updates.start();
        EXPECT_FALSE(answer.started) << c.name;
        EXPECT_EQ(updates.progress().stage, "error") << c.name;
        EXPECT_EQ(answer.error, "Artifact download failed after 3 attempts") << c.name;
        EXPECT_TRUE(launched.empty());
    }
}

TEST_F(FullUpdate, AnUnreachableServerIsToldPlainly) {
    settings.manifest_url = "https://127.0.0.1:" + std::to_string(support::closed_local_port()) + "/m.json";
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_FALSE(answer.started);
    EXPECT_EQ(updates.progress().message, "更新失败：无法连接更新服务器，请检查网络连接后重试");
    EXPECT_NE(updates.progress().error.find("127.0.0.1"), std::string::npos) << updates.progress().error;
}

TEST_F(FullUpdate, ACancelledRunEndsAndTheNextOneGoesThrough) {
    settings.background = true;
    write_bytes(installed, executable_bytes("a local build"));
    simulator.add_fault(
        Fault{.path = sim_path(simulator, release.full_url), .kind = FaultKind::stall, .bytes = 10, .delay = 60s});
    UpdateService updates = service();
    EXPECT_FALSE(updates.cancel());
    ASSERT_TRUE(updates.start().started);
    const auto at = [&](const std::string& stage) {
        for (int i = 0; i < 1500 && updates.progress().stage != stage; ++i) std::this_thread::sleep_for(20ms);
        return updates.progress().stage == stage;
    };
    ASSERT_TRUE(at("downloading_full"));
    EXPECT_TRUE(updates.cancel());
    ASSERT_TRUE(at("cancelled"));
    EXPECT_EQ(updates.progress().status, "error");
    EXPECT_EQ(updates.progress().message, "更新已取消");
    EXPECT_TRUE(launched.empty());

    // The stalled request holds nothing: the next start runs to its end.
    EXPECT_TRUE(updates.start().started);
    EXPECT_TRUE(at("ready_to_restart"));
    EXPECT_EQ(launched.size(), 1u);
}

TEST_F(FullUpdate, AnotherProcessHoldingTheLockRefusesTheStart) {
    fs::create_directories(settings.temp_root);
    const fs::path lock_file = settings.temp_root / "update.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_len = 1;
        const char ok = ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_FALSE(answer.started);
    EXPECT_EQ(answer.error, "update_in_progress");
    EXPECT_FALSE(requested(update_sim::FULL_MANIFEST_PATH));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(updates.start().started);
    EXPECT_EQ(read_file_bytes(lock_file), std::to_string(::getpid()));
}

TEST_F(FullUpdate, MissingUpdaterEndsInErrorAfterTheCandidate) {
    UpdaterLaunchSettings launch;
    launch.candidates = {folder / "nowhere" / "updater"};
    launch.working_copy = folder / "store" / "updater" / "updater";
    launch.start = [](const std::vector<std::string>&, const fs::path&) { FAIL() << "nothing to start"; };
    launch.exit_process = [] { ADD_FAILURE() << "the program must keep running"; };
    settings.updater_launcher = [launch](const fs::path& job) { launch_trusted_updater(job, launch); };
    UpdateService updates = service();
    const StartAnswer answer = updates.start();
    EXPECT_FALSE(answer.started);
    EXPECT_EQ(answer.error, "updater.exe not found");
    EXPECT_EQ(updates.progress().message, "更新失败：updater.exe not found");
    EXPECT_EQ(stage_start("ready_to_restart"), 100);
    bool candidate = false;
    for (const auto& entry : fs::recursive_directory_iterator(settings.temp_root)) {
        candidate = candidate || entry.path().filename() == "candidate.exe";
    }
    EXPECT_TRUE(candidate);
}

TEST(UpdaterLaunch, StartsTheCopyWithTheJobInASessionOfItsOwnAndExitsASecondLater) {
    support::TempDir folder;
    const fs::path record = folder / "record.txt";
    const fs::path updater = folder / "install" / "updater";
    write_bytes(updater,
                "#!/bin/sh\n"
                "echo \"$0 $*\" > " +
                    record.string() +
                    ".tmp\n"
                    "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" >> " +
                    record.string() +
                    ".tmp\n"
                    "mv " +
                    record.string() + ".tmp " + record.string() + "\n");
    fs::permissions(updater, fs::perms::owner_all);
    UpdaterLaunchSettings launch = default_updater_launch_settings();
    launch.candidates = {folder / "missing", updater};
    launch.working_copy = folder / "store" / "updater" / "updater";
    std::promise<std::chrono::steady_clock::time_point> exited;
    launch.exit_process = [&exited] { exited.set_value(std::chrono::steady_clock::now()); };
    const auto started = std::chrono::steady_clock::now();
    const fs::path job = folder / "store" / "full" / "0123" / "job.json";
    launch_trusted_updater(job, launch);

    auto exit_time = exited.get_future();
    ASSERT_EQ(exit_time.wait_for(5s), std::future_status::ready);
    EXPECT_GE(exit_time.get() - started, 950ms);
    for (int i = 0; i < 250 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    std::istringstream lines(read_file_bytes(record));
    std::string command;
    std::getline(lines, command);
    EXPECT_EQ(command, launch.working_copy.string() + " --job " + job.string());
    long pid = 0;
    long session = 0;
    lines >> pid >> session;
    EXPECT_EQ(pid, session) << "the updater leads a session of its own";
    EXPECT_EQ(read_file_bytes(launch.working_copy), read_file_bytes(updater));
    EXPECT_EQ(fs::last_write_time(launch.working_copy), fs::last_write_time(updater));
}

TEST(XdeltaPatch, DecodesOrSaysWhyNot) {
    support::TempDir folder;
    write_bytes(folder / "base", std::string(5000, 'a'));
    write_bytes(folder / "next", std::string(4000, 'a') + "changed");
    const std::string encode = "/usr/bin/xdelta3 -e -f -s " + (folder / "base").string() + " " +
                               (folder / "next").string() + " " + (folder / "patch").string();
    ASSERT_EQ(std::system(encode.c_str()), 0);
    apply_xdelta_patch(folder / "base", folder / "patch", folder / "out" / "candidate");
    EXPECT_EQ(read_file_bytes(folder / "out" / "candidate"), read_file_bytes(folder / "next"));

    write_bytes(folder / "garbage", "not a patch");
    const std::string failure = testing::error_message<XdeltaApplyError>(
        [&] { apply_xdelta_patch(folder / "base", folder / "garbage", folder / "out" / "other"); });
    EXPECT_NE(failure.find("xdelta3"), std::string::npos) << failure;
    EXPECT_LE(failure.size(), 500u);
    EXPECT_EQ(testing::error_message<XdeltaApplyError>(
                  [&] { apply_xdelta_patch(folder / "base", folder / "patch", folder / "x", folder / "no-xdelta"); }),
              "xdelta3 executable is missing: " + (folder / "no-xdelta").string());
    // A decoder that outlives the limit is killed.
    write_bytes(folder / "slow", "#!/bin/sh\nsleep 30\n");
    fs::permissions(folder / "slow", fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::error_message<XdeltaApplyError>([&] {
                  apply_xdelta_patch(folder / "base", folder / "patch", folder / "y", folder / "slow", 300ms);
              }).rfind("xdelta3 could not run: timed out", 0),
              0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // A decoder that succeeds without output.
    write_bytes(folder / "lazy", "#!/bin/sh\nexit 0\n");
    fs::permissions(folder / "lazy", fs::perms::owner_all);
    EXPECT_EQ(testing::error_message<XdeltaApplyError>(
                  [&] { apply_xdelta_patch(folder / "base", folder / "patch", folder / "z", folder / "lazy"); }),
              "xdelta3 completed without creating the candidate");
}

}  // namespace
}  // namespace fotaro::update
