// The single-instance lock and the present requests of later launches, in a
// private runtime folder.
#include "platform/single_instance.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace fotaro::platform {
namespace {

using testing::eventually;

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }

    // A client connected to the instance socket that has sent nothing yet.
    int connect_client(const std::string& name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (runtime_.path() / (name + ".sock")).string();
        std::strcpy(address.sun_path, path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        clients_.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : clients_) ::close(fd);
    }

    testing::TempDir runtime_;
    std::vector<int> clients_;
};

TEST_F(SingleInstance, OnlyTheFirstClaimGoesOnAndLaterLaunchesAskItToPresent) {
    std::atomic<int> presented{0};
    ASSERT_TRUE(claim_single_instance("first-claim", [&] { ++presented; }));
    EXPECT_FALSE(claim_single_instance("first-claim", nullptr));
    EXPECT_TRUE(ask_running_instance_to_present("first-claim"));
    EXPECT_TRUE(eventually([&] { return presented == 1; }));
    EXPECT_FALSE(ask_running_instance_to_present("nobody-listens"));
}

TEST_F(SingleInstance, IdleClientsDoNotHoldUpALaterLaunch) {
    std::atomic<int> presented{0};
    ASSERT_TRUE(claim_single_instance("idle-clients", [&] { ++presented; }));
    // Connected and silent for the whole test, one of them half-way through a request.
    connect_client("idle-clients");
    int partial = connect_client("idle-clients");
    ASSERT_EQ(::send(partial, "pre", 3, 0), 3);
    connect_client("idle-clients");

    EXPECT_TRUE(ask_running_instance_to_present("idle-clients"));
    EXPECT_TRUE(eventually([&] { return presented == 1; }));
    // A request that arrives in pieces still counts.
    int split = connect_client("idle-clients");
    ASSERT_EQ(::send(split, "pres", 4, 0), 4);
    ASSERT_EQ(::send(split, "ent\n", 4, 0), 4);
    EXPECT_TRUE(eventually([&] { return presented == 2; }));
}

// A later launch hands over the photo it was given; only an absolute path on a
// line of its own after the present line counts, and presenting never waits for it.
TEST_F(SingleInstance, ALaterLaunchHandsOverTheAbsolutePathItNames) {
    std::atomic<int> presented{0};
    std::mutex mutex;
    std::vector<std::string> opened;
    ASSERT_TRUE(claim_single_instance(
        "hand-over", [&] { ++presented; },
        [&](const std::string& path) {
            std::lock_guard lock(mutex);
            opened.push_back(path);
        }));
    auto opened_paths = [&] {
        std::lock_guard lock(mutex);
        return opened;
    };
    const std::string long_path = "/" + std::string(MAX_HANDED_PATH_BYTES, 'a');
    struct Case {
        std::string path;
        bool handed_over;
    };
    const std::vector<Case> cases = {
        {"/home/user/照片/证件 1.jpg", true},
        {"relative/photo.jpg", false},
        {"/two\nlines.jpg", false},
        {long_path, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        const int before = presented;
        const std::size_t opened_before = opened_paths().size();
        EXPECT_TRUE(ask_running_instance_to_present("hand-over", c.path));
        EXPECT_TRUE(eventually([&] { return presented == before + 1; }));
        if (c.handed_over) {
            EXPECT_TRUE(eventually([&] { return opened_paths().size() == opened_before + 1; }));
            EXPECT_EQ(opened_paths().back(), c.path);
        }
    }
    // Written by hand: a path line that is cut off or not absolute opens nothing.
    const int before = presented;
    for (const std::string request : {"present\nopen /cut-off.jpg", "present\nopen photo.jpg\n", "present\nopen\n"}) {
        int client = connect_client("hand-over");
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        ::shutdown(client, SHUT_WR);
    }
    EXPECT_TRUE(ask_running_instance_to_present("hand-over", "/last.jpg"));
    EXPECT_TRUE(eventually([&] { return presented == before + 4 && opened_paths().size() == 2; }));
    EXPECT_EQ(opened_paths(), (std::vector<std::string>{"/home/user/照片/证件 1.jpg", "/last.jpg"}));
}

TEST_F(SingleInstance, AnIdleClientIsDisconnectedAfterItsTimeOut) {
    ASSERT_TRUE(claim_single_instance("time-out", nullptr));
    int idle = connect_client("time-out");
    timeval patience{10, 0};  // far beyond the instance's time-out
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "the instance kept the idle connection open";
}

}  // namespace
}  // namespace fotaro::platform
