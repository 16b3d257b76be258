// Starting, probing and ending programs, running them to their end, and the list of running programs.
#include "platform/process.h"
#include "platform/process_list.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fotaro::platform {
namespace {

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

TEST(WatchedProcess, SetsTheEnvironmentAndReportsTheEnd) {
    char folder_template[] = "/tmp/fotaro-process-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string record = std::string(folder_template) + "/env.txt";
    // The child runs until the test has seen it running and lets it go (30 s at most).
    const std::string go = std::string(folder_template) + "/go";
    auto process = spawn_watched({"sh", "-c",
                                  "printf '%s' \"$FOTARO_PROBE\" > '" + record + "'; i=0; while [ ! -e '" + go +
                                      "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"},
                                 {{"FOTARO_PROBE", "set by the caller"}});
    ASSERT_TRUE(process);
    EXPECT_GT(process->pid, 0);
    EXPECT_FALSE(process->exited->load());
    std::ofstream(go).put('x');
    EXPECT_TRUE(eventually([&] { return process->exited->load(); }));
    std::remove(go.c_str());
    std::stringstream text;
    text << std::ifstream(record).rdbuf();
    EXPECT_EQ(text.str(), "set by the caller");
    std::remove(record.c_str());
    ::rmdir(folder_template);

    std::string error;
    EXPECT_FALSE(spawn_watched({"/nonexistent/program"}, {}, &error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(spawn_watched({}, {}, &error));
}

TEST(ProcessList, HoldsThisProcessWithItsNameAndProgram) {
    const auto programs = list_running_programs(std::chrono::seconds(5));
    auto self =
        std::find_if(programs.begin(), programs.end(), [](const RunningProgram& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, programs.end());
    EXPECT_EQ(self->name, "fotaro_platform");  // fotaro_platform_tests cut to 15 bytes
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(self->executable, exe);
    EXPECT_TRUE(list_running_programs(std::chrono::milliseconds(-1)).empty());
}

namespace fs = std::filesystem;

TEST(RunProgram, CollectsBothStreamsAndTheExitCode) {
    fotaro::testing::TempDir dir;
    ProgramRun run = run_program({"/bin/sh", "-c", "pwd; echo oops >&2; exit 7"}, dir.path(), 10);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.output, dir.path().string() + "\n");
    EXPECT_EQ(run.errors, "oops\n");
}

TEST(RunProgram, KeepsOnlyTheLimitOfEachStream) {
    fotaro::testing::TempDir dir;
    ProgramRun run =
        run_program({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2"}, dir.path(), 10, 1000);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.size(), 1000u);
    EXPECT_EQ(run.errors.size(), 1000u);
}

TEST(RunProgram, EndsTheProgramAndWhatItStartedAtTheTimeLimit) {
    fotaro::testing::TempDir dir;
    ProgramRun run = run_program({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, dir.path(), 0.3);
    EXPECT_TRUE(run.timed_out);
    int grandchild = std::stoi(run.output);
    EXPECT_TRUE(fotaro::testing::eventually([&] { return !is_process_running(grandchild); }));
}

TEST(StartProcess, RefusesRelativeAndMissingPrograms) {
    fotaro::testing::TempDir dir;
    EXPECT_THROW(start_process({"sh"}, dir.path()), std::runtime_error);
    EXPECT_THROW(start_process({(dir / "absent").string()}, dir.path()), std::runtime_error);
    EXPECT_THROW(run_program({(dir / "absent").string()}, dir.path(), 1), std::runtime_error);
}

TEST(StartProcess, PassesNoDescriptorsBeyondTheStandardThree) {
    fotaro::testing::TempDir dir;
    fs::path listing = dir / "fds";
    int pid = start_process({"/bin/sh", "-c", "ls /proc/self/fd > " + listing.string()}, dir.path());
    EXPECT_TRUE(wait_for_process_exit(pid, 10));
    EXPECT_FALSE(is_process_running(pid));
    std::ifstream in(listing);
    std::vector<std::string> fds;
    for (std::string fd; in >> fd;) fds.push_back(fd);
    // 0, 1, 2 and the descriptor ls itself opened to list the folder.
    EXPECT_EQ(fds.size(), 4u);
}

TEST(ProcessProbe, ZombieIsReapedAndNeverCountsAsRunning) {
    fotaro::testing::TempDir dir;
    int pid = start_process({"/bin/true"}, dir.path());
    EXPECT_TRUE(wait_for_process_exit(pid, 10));  // exited, still unreaped
    EXPECT_FALSE(is_process_running(pid));
    EXPECT_FALSE(is_process_running(pid));
    EXPECT_NO_THROW(terminate_process_group(pid));  // already gone counts as ended
}

TEST(ProcessProbe, GroupKillEndsARunningProgram) {
    fotaro::testing::TempDir dir;
    int pid = start_process({"/bin/sleep", "30"}, dir.path());
    EXPECT_TRUE(is_process_running(pid));
    EXPECT_FALSE(wait_for_process_exit(pid, 0.2));
    terminate_process_group(pid);
    EXPECT_TRUE(wait_for_process_exit(pid, 10));
    EXPECT_FALSE(is_process_running(pid));
}

}  // namespace
}  // namespace fotaro::platform
