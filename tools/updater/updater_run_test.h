#pragma once
// Test fixture: an installation with an "old" stand-in application, jobs for
// the updater program, and runs of an updater binary with its exit status.
#include "core/digest.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/updater_test_support.h"
#include "support/waiting.h"
#include "update/updater_core/handover_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace fotaro::updater::testing {

namespace fs = std::filesystem;

// How an updater run ended: its exit status, or the signal that ended it.
struct UpdaterExit {
    int status = -1;
    int signal = 0;
};

class UpdaterRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("FOTARO_TEST_LAUNCH_LOG", launch_log().c_str(), 1);
        // A failed run must not block on a message box.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        make_test_program(installed(), "ack", "old");
        old_bytes = file_bytes(installed());
        gone_parent = platform::start_process({"/bin/true"}, dir.path());
        ::waitpid(gone_parent, nullptr, 0);
    }
    void TearDown() override { end_launches(launch_log()); }

    fs::path installed() const { return dir / "app" / "fotaro"; }
    fs::path backup() const { return dir / "app" / "fotaro.backup"; }
    fs::path state_file() const { return dir / "app" / ".fotaro.update-state.json"; }
    fs::path launch_log() const { return dir / "launches.jsonl"; }
    fs::path run_dir(const std::string& id) const { return dir / "full" / id; }

    // Writes run `id`'s candidate (a stand-in with `mode`) and job; answers the job's path.
    fs::path write_job(const std::string& id, const std::string& mode,
                       const std::function<void(nlohmann::json&)>& change = {}) {
        fs::path candidate = run_dir(id) / "candidate";
        make_test_program(candidate, mode, "new-" + id);
        nlohmann::json job =
            UpdateJob{candidate, sha256_file(candidate), installed(), gone_parent, run_dir(id), id, "3.17"};
        if (change) change(job);
        fs::path job_file = run_dir(id) / "job.json";
        std::ofstream(job_file) << job.dump();
        return job_file;
    }

    // Runs an updater binary to its end with extra environment variables.
    UpdaterExit run_updater(const std::string& binary, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& environment = {}) {
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> argv = {binary};
        argv.insert(argv.end(), args.begin(), args.end());
        int pid = platform::start_process(argv, dir.path());
        for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
        return {WEXITSTATUS(status), 0};
    }

    nlohmann::json state() const { return nlohmann::json::parse(file_bytes(state_file())); }

    // The launches with exactly these arguments, waiting until there are `count`.
    std::vector<nlohmann::json> launches_with(const std::vector<std::string>& args, std::size_t count) const {
        std::vector<nlohmann::json> found;
        fotaro::testing::eventually([&] {
            found.clear();
            for (const nlohmann::json& launch : launches(launch_log()))
                if (launch["args"] == args) found.push_back(launch);
            return found.size() >= count;
        });
        return found;
    }

    static std::vector<std::string> new_version_args(const std::string& id, const fs::path& health) {
        return {"--post-update", id, "--expected-version", "3.17", "--health-file", health.string()};
    }

    fotaro::testing::TempDir dir;
    std::string old_bytes;
    int gone_parent = 0;
};

}  // namespace fotaro::updater::testing
