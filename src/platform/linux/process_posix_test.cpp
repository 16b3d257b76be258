#include "platform/process.h"
#include "platform/process_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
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
    auto process = spawn_watched({"sh", "-c", "printf '%s' \"$FOTARO_PROBE\" > '" + record + "'; sleep 0.3"},
                                 {{"FOTARO_PROBE", "set by the caller"}});
    ASSERT_TRUE(process);
    EXPECT_GT(process->pid, 0);
    EXPECT_FALSE(process->exited->load());
    EXPECT_TRUE(eventually([&] { return process->exited->load(); }));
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
    auto self = std::find_if(programs.begin(), programs.end(),
                             [](const RunningProgram& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, programs.end());
    EXPECT_EQ(self->name, "fotaro_platform");  // fotaro_platform_tests cut to 15 bytes
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(self->executable, exe);
    EXPECT_TRUE(list_running_programs(std::chrono::milliseconds(-1)).empty());
}

}  // namespace
}  // namespace fotaro::platform
