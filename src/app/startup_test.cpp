#include "app/startup.h"

#include "core/storage.h"
#include "support/scoped_home.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace fotaro {
namespace {

// A listening socket on 127.0.0.1 that holds a port for the test's lifetime.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // as servers usually do
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(PickPort, KeepsAFreePortAndAvoidsAHeldOne) {
    int free_port = 0;
    {
        HeldPort probe;
        free_port = probe.port();
    }
    EXPECT_EQ(pick_port(free_port), free_port);
    HeldPort held;
    int chosen = pick_port(held.port());
    EXPECT_NE(chosen, held.port());
    EXPECT_GT(chosen, 0);
}

// A health route answering a fixed status on a free port.
class HealthServer {
public:
    explicit HealthServer(int status) {
        server_.Get("/api/health", [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HealthServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(WaitBackendReady, AnyAnswerBelow500CountsAsReady) {
    struct Case {
        int status;
        bool ready;
    } cases[] = {{200, true}, {404, true}, {403, true}, {500, false}, {503, false}};
    for (const auto& c : cases) {
        HealthServer server(c.status);
        EXPECT_EQ(wait_backend_ready(server.port(), 0.8), c.ready) << c.status;
    }
}

TEST(WaitBackendReady, GivesUpWhenNothingListens) {
    int port = 0;
    {
        HeldPort probe;
        port = probe.port();
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_backend_ready(port, 0.6));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
}

TEST(UpdateArguments, ParsesTheUpdaterFlagsAndIgnoresTheRest) {
    UpdateArguments parsed = parse_update_arguments({"--unknown", "x", "--post-update", "abc123", "--expected-version",
                                                     "3.18", "--health-file", "/tmp/h.json", "--rollback-notice"});
    EXPECT_EQ(parsed.post_update, "abc123");
    EXPECT_EQ(parsed.expected_version, "3.18");
    EXPECT_EQ(parsed.health_file, "/tmp/h.json");
    EXPECT_TRUE(parsed.rollback_notice);
    UpdateArguments empty = parse_update_arguments({"--post-update"});
    EXPECT_FALSE(empty.post_update);
    EXPECT_FALSE(empty.rollback_notice);
}

TEST(StartupError, MessageNamesThePortAndTheLogFile) {
    testing::ScopedHome home;
    EXPECT_EQ(startup_error_message(5200), "本地服务未能正常启动（端口 5200）。\n\n请把日志文件发给客服协助排查：\n" +
                                               (home.path() / ".local/share/Fotaro/logs/app.log").string() +
                                               "\n\n可先尝试关闭安全软件网页防护、关闭系统代理后重新打开软件。");
}

}  // namespace
}  // namespace fotaro
