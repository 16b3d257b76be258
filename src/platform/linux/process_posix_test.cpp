// Starting, probing and ending programs, and running them to their end.
#include "platform/process.h"

#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace fotaro::platform {
namespace {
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
    ProgramRun run = run_program({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2"},
                                 dir.path(), 10, 1000);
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
