#include "core/http_connections.h"

#include "core/atomic_file.h"
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/storage.h"
#include "support/running_frame.h"
#include "support/scoped_home.h"
#include "support/waiting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace fotaro {
namespace {
using namespace std::chrono_literals;
using testing::body_of;
using testing::eventually;
using testing::RunningFrame;

constexpr size_t MIB = 1024 * 1024;

// A loopback connection written byte for byte, for the faults a client library would hide.
class RawConnection {
public:
    // With blocking false, connect normally returns before the handshake is done; connected_ then
    // stays false and established() has to find out the rest.
    explicit RawConnection(int port, bool blocking = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (!blocking) ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns the descriptor: a copy would close the same number a second time, perhaps
    // after another connection had been given it.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // A non-blocking connect has completed its handshake.
    bool established() {
        if (connected_) return true;
        pollfd entry{fd_, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected_ =
            ::poll(&entry, 1, 0) == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        if (connected_) ::fcntl(fd_, F_SETFL, 0);
        return connected_;
    }

    // False once the server has closed the connection.
    bool send(std::string_view data) {
        // The system may take only part of the data, hence the loop. Without MSG_NOSIGNAL a write
        // to a closed connection would raise SIGPIPE and end the test process. True only says the
        // local system took the bytes, not that the server read them.
        while (!data.empty()) {
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }
    // Ends the sending direction only, so the server sees the end of the stream and its answer can
    // still be read.
    void half_close() { ::shutdown(fd_, SHUT_WR); }

    // The server has closed the connection and nothing it sent is left unread; does not wait.
    bool closed_by_server() {
        pollfd entry{fd_, POLLIN, 0};
        char byte;
        return ::poll(&entry, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // What the server sends until it holds text (or the limit passes: then what came, and "<open>").
    std::string read_until(std::string_view text, std::chrono::milliseconds limit = 5s) {
        std::string answer;
        char buffer[4096];
        // The end time is fixed once, so a trickle of bytes cannot stretch the limit. The whole
        // answer is searched after each piece, because text may arrive split over two of them;
        // bytes that came behind it in the same piece are returned too.
        for (auto end = std::chrono::steady_clock::now() + limit; answer.find(text) == std::string::npos;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return answer + "<open>";
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A reset (-1) counts as a close just like an orderly end (0).
            if (n <= 0) return answer;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

    // Everything the server sends until it closes the connection (or the limit passes: then "<open>").
    std::string read_until_closed(std::chrono::milliseconds limit = 20s) {
        std::string answer;
        char buffer[65536];
        // Has no condition: the loop ends by the limit, which adds "<open>", or by the close,
        // which does not.
        for (auto end = std::chrono::steady_clock::now() + limit;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return answer + "<open>";
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return answer;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// The code starts at offset 9, behind the nine characters of "HTTP/1.1 ", and atoi stops at the
// next blank: "HTTP/1.1 431 ..." gives 431. Anything else, the empty answer included, gives 0.
int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Takes everything behind the first blank line as it came; chunked framing would not be removed.
std::string body_of(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Names the frame's own port in Host, as the frame answers any other Host with 403. The blank line
// that ends the head is the caller's part: headers of "\r\n" end it at once, while the default
// leaves it open for further lines.
std::string head(const RunningFrame& running, const std::string& request_line, const std::string& headers = "") {
    return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(running.port()) + "\r\n" + headers;
}

// The body in chunked framing, one chunk.
std::string chunked(const std::string& body) {
    char size_line[32];
    // Chunk sizes are hexadecimal: a body of 26 bytes gets the line "1a".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    return size_line + body + "\r\n0\r\n\r\n";
}

// Counts over the whole log so far, so expectations within one test are running totals.
int count_in_log(const std::string& text) {
    std::string log = read_file_bytes(storage_paths().log_file);
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

// A thread starter that refuses while asked to, and can hold the accept loop.
struct ThreadGate {
    // Atomic because the test sets it while the server's side may be inside the starter.
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;

    // The function returned points back to this gate, so the gate has to outlive the server. The
    // tests declare it before their RunningFrame, which is therefore destroyed first.
    ThreadStarter starter() {
        return [this](std::function<void()> work) {
            // Comes before the lock, so a refusal never waits for the gate. std::thread reports a
            // lack of threads with the same exception type.
            if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
            std::unique_lock lock(mutex);
            // Blocks whoever asked for the thread, not the work itself: until the release no
            // further connection gets served.
            released.wait(lock, [this] { return !holding; });
            std::thread(std::move(work)).detach();
        };
    }
    void hold(bool on) {
        {
            // Changed under the mutex so that a waiter cannot miss it between testing holding and
            // falling asleep.
            std::lock_guard lock(mutex);
            holding = on;
        }
        released.notify_all();
    }
};

// A route that tells what body it received.
void body_route(HttpFrame& frame, std::atomic<int>& route_runs) {
    // Only this route raises the counter, so 0 shows that no request reached it. Parts of a
    // multipart body are reported by field name and size; of two parts with one name the later
    // size would remain.
    frame.post("/api/body", [&route_runs](const Request& req, Response& res) {
        ++route_runs;
        json files = json::object();
        for (const auto& [name, file] : req.files) files[name] = file.content.size();
        send_json(res, {{"size", req.body.size()}, {"files", files}});
    });
    frame.get("/api/ping", [](const Request&, Response& res) { send_json(res, {{"pong", true}}); });
}

// The member home is constructed before SetUp runs, so it is in place when setup_logging is
// called. A test's RunningFrame is a local variable and is gone before the counter its routes
// refer to.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        logger().set_stderr_enabled(false);
    }
    void TearDown() override { logger().set_stderr_enabled(true); }
    testing::ScopedHome home;
    std::atomic<int> route_runs{0};
};

TEST_F(ConnectionTest, ConnectionsWithoutAThreadAreClosedAndTheServiceGoesOn) {
    ThreadGate gate;
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_thread_starter_for_tests(gate.starter());
    });
    const std::string warning = "WARNING - Closed a connection: cannot start a thread";
    gate.refuse = true;
    // No connection is served between the two refusals, which makes them one burst with a single
    // warning. The result of send is ignored, as the server may close before the bytes are out.
    for (int burst = 0; burst < 2; ++burst) {
        RawConnection refused(running.port());
        refused.send(head(running, "GET /api/ping HTTP/1.1", "\r\n"));
        EXPECT_EQ(refused.read_until_closed(5s), "");
    }
    EXPECT_EQ(count_in_log(warning), 1);  // once for the burst

    gate.refuse = false;
    // A served connection ends the burst, so the next refusal is logged again and the total rises
    // to 2.
    auto served = running.client().Get("/api/ping");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    gate.refuse = true;
    RawConnection refused_again(running.port());
    EXPECT_EQ(refused_again.read_until_closed(5s), "");
    EXPECT_EQ(count_in_log(warning), 2);  // a new burst
    gate.refuse = false;
    EXPECT_EQ(running.client().Get("/api/ping")->status, 200);
}

// A connection that has sent a request and read its answer, and stays open.
std::unique_ptr<RawConnection> kept_alive(const RunningFrame& running) {
    auto connection = std::make_unique<RawConnection>(running.port());
    connection->send(head(running, "GET /api/ping HTTP/1.1", "\r\n"));
    return status_of(connection->read_until("{\"pong\":true}")) == 200 ? std::move(connection) : nullptr;
}

bool served_on_new_connection(const RunningFrame& running) {
    RawConnection connection(running.port());
    connection.send(head(running, "GET /api/ping HTTP/1.1", "Connection: close\r\n\r\n"));
    return status_of(connection.read_until_closed(5s)) == 200;
}

TEST_F(ConnectionTest, ConnectionsBeyondTheBoundAreClosedWhenNoneIsIdle) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_connection_limits_for_tests({.max_connection_threads = 2});
    });
    std::vector<std::unique_ptr<RawConnection>> busy;
    // The readiness probe's connection may still hold its place for a moment.
    ASSERT_TRUE(eventually([&] {
        busy.clear();
        for (int i = 0; i < 2; ++i) {
            busy.push_back(std::make_unique<RawConnection>(running.port()));
            busy.back()->send(head(running, "GET /api/ping HTTP/1.1"));  // a head that goes on
        }
        RawConnection beyond(running.port());
        return beyond.read_until_closed(1s) == "";
    }));
    EXPECT_EQ(count_in_log("WARNING - Closed a connection: too many connections (2)"), 1);
    busy.clear();
    EXPECT_TRUE(eventually([&] { return served_on_new_connection(running); }));
}

TEST_F(ConnectionTest, AtTheBoundANewConnectionTakesThePlaceOfTheOneIdleLongest) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        // Only the bound closes idle connections here.
        frame.set_connection_limits_for_tests({.max_connection_threads = 2, .crowded_idle_timeout = 60s});
    });
    // The readiness probe's connection may still hold its place for a moment, and take the first one's.
    ASSERT_TRUE(eventually([&] {
        auto oldest = kept_alive(running);
        auto newer = kept_alive(running);
        if (!oldest || !newer || !served_on_new_connection(running)) return false;
        bool oldest_closed = oldest->read_until_closed(2s) == "";
        // The newer one still serves.
        newer->send(head(running, "GET /api/ping HTTP/1.1", "Connection: close\r\n\r\n"));
        return oldest_closed && status_of(newer->read_until_closed(2s)) == 200;
    }));
    // A try may still meet both places busy (a connection between two of its
    // requests is not idle), so refusals in earlier tries are no fault.
    EXPECT_GE(count_in_log("WARNING - Closed idle connections for new ones: 2 open"), 1);
}

// With more than a quarter of the bound open, idle connections are closed after
// the crowded idle time-out until no more than a quarter are; the rest, and all
// when fewer are open, wait for the keep-alive time-out (5 s).
TEST_F(ConnectionTest, IdleConnectionsCloseEarlyWhileConnectionsAreMany) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_connection_limits_for_tests({.max_connection_threads = 8, .crowded_idle_timeout = 500ms});
    });
    struct Case {
        int idle;
        int closed_early;
    } cases[] = {{2, 0}, {5, 3}};
    for (const Case& c : cases) {
        ASSERT_TRUE(eventually([&] { return served_on_new_connection(running); }));  // the last case's are gone
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < c.idle; ++i) idle.push_back(kept_alive(running));
        ASSERT_TRUE(std::all_of(idle.begin(), idle.end(), [](auto& k) { return k != nullptr; })) << c.idle;
        EXPECT_TRUE(served_on_new_connection(running)) << c.idle;
        auto closed = [&] {
            return std::count_if(idle.begin(), idle.end(), [](auto& k) { return k->closed_by_server(); });
        };
        EXPECT_TRUE(eventually([&] { return closed() >= c.closed_early; }, 3s)) << c.idle;
        // Twice the crowded idle time-out, still within the keep-alive time-out.
        EXPECT_FALSE(eventually([&] { return closed() > c.closed_early; }, 1s)) << c.idle;
    }
}

TEST_F(ConnectionTest, RequestHeadsOverTheirLimitsAreRefused) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_connection_limits_for_tests({.head_deadline = 1000ms});
    });
    // Host and Connection count as well: 98 lines make 100 headers, 99 make 101. By size, a line
    // with a 1000-byte value takes about 1014 bytes, so 60 lines are about 60,800 bytes, below 64
    // * 1024 = 65,536, and 70 are about 71,000, above it. Both stay under 100 headers, so only the
    // size can decide.
    auto headers = [](int count, size_t value_size) {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
        return lines;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"100 headers", head(running, "GET /api/ping HTTP/1.1", headers(98, 10) + "Connection: close\r\n\r\n"), 200},
        {"101 headers", head(running, "GET /api/ping HTTP/1.1", headers(99, 10) + "Connection: close\r\n\r\n"), 431},
        {"60 KiB of headers", head(running, "GET /api/ping HTTP/1.1", headers(60, 1000) + "Connection: close\r\n\r\n"),
         200},
        {"70 KiB of headers", head(running, "GET /api/ping HTTP/1.1", headers(70, 1000) + "Connection: close\r\n\r\n"),
         431},
        // Cut off before it is a request: closed without answer.
        {"1 MiB request line", "GET /" + std::string(MIB, 'a'), 0},
    };
    for (const Case& c : cases) {
        RawConnection connection(running.port());
        // The result is not checked, because a server that refuses early may close while the rest
        // is still being sent.
        connection.send(c.request);
        connection.half_close();
        std::string answer = connection.read_until_closed();
        EXPECT_EQ(status_of(answer), c.status) << c.name;
        // status_of also gives 0 for "<open>" or a garbled answer, so the silence is checked
        // separately.
        if (c.status == 0) {
            EXPECT_EQ(answer, "") << c.name;
        }
        if (c.status == 431) {
            EXPECT_EQ(json::parse(body_of(answer)), json({{"error", "请求头过大"}})) << c.name;
        }
    }
}

TEST_F(ConnectionTest, HeadsPastTheirDeadlineAreClosedWithoutAnswer) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_connection_limits_for_tests({.head_deadline = 1000ms});
    });
    // One header line every 200 ms: never a pause as long as the read time-out.
    RawConnection slow(running.port());
    ASSERT_TRUE(slow.send(head(running, "GET /api/ping HTTP/1.1")));
    int lines_sent = 0;
    auto start = std::chrono::steady_clock::now();
    while (lines_sent < 40 && slow.send("X-Slow: " + std::to_string(lines_sent) + "\r\n")) {
        ++lines_sent;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(lines_sent, 40);  // closed before the 8 s the lines would take
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(slow.read_until_closed(5s), "");
    EXPECT_EQ(count_in_log("ERROR"), 0);  // an abandoned head is no failure of the service

    // The deadline is each request's: a connection that keeps sending quick
    // requests is served for longer than it. One request a poll, each answer
    // awaited, until the connection is older than the deadline. Each head comes
    // in two pieces, 50 ms apart, so that the service waits within it.
    RawConnection kept(running.port());
    const auto opened = std::chrono::steady_clock::now();
    int sent = 0;
    int answered = 0;
    eventually([&] {
        ++sent;
        const bool first_piece = kept.send(head(running, "GET /api/ping HTTP/1.1"));
        std::this_thread::sleep_for(50ms);
        if (first_piece && kept.send("\r\n") && status_of(kept.read_until("{\"pong\":true}")) == 200) {
            ++answered;
        }
        return answered < sent || std::chrono::steady_clock::now() - opened > 1500ms;
    });
    EXPECT_EQ(answered, sent);
    kept.send(head(running, "GET /api/ping HTTP/1.1", "Connection: close\r\n\r\n"));
    EXPECT_EQ(status_of(kept.read_until_closed()), 200);
}

TEST_F(ConnectionTest, BodiesOverTheLimitAreRefusedInEveryTransferForm) {
    RunningFrame running([&](HttpFrame& frame) { body_route(frame, route_runs); });
    const std::string piece(64 * 1024, 'x');
    struct Case {
        const char* name;
        std::string head_fields;
        std::function<void(RawConnection&)> send_body;
    } cases[] = {
        {"chunked 13 MiB", "Transfer-Encoding: chunked\r\n\r\n",
         [&](RawConnection& c) {
             char size_line[32];
             std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
             for (size_t sent = 0; sent < 13 * MIB; sent += piece.size())
                 if (!c.send(size_line + piece + "\r\n")) return;
             c.send("0\r\n\r\n");
         }},
        {"13 MiB ended by half-closing", "\r\n",
         [&](RawConnection& c) {
             for (size_t sent = 0; sent < 13 * MIB; sent += piece.size())
                 if (!c.send(piece)) return;
             c.half_close();
         }},
        {"Content-Length of 13 MiB", "Content-Length: " + std::to_string(13 * MIB) + "\r\n\r\n",
         [&](RawConnection& c) {
             for (size_t sent = 0; sent < 13 * MIB; sent += piece.size())
                 if (!c.send(piece)) return;
         }},
        {"Content-Length of 13 MiB announced with Expect", "Content-Length: 13631488\r\nExpect: 100-continue\r\n\r\n",
         [](RawConnection&) {}},
    };
    for (const Case& c : cases) {
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(head(running, "POST /api/body HTTP/1.1", c.head_fields))) << c.name;
        std::thread sender([&] { c.send_body(connection); });
        std::string answer = connection.read_until_closed();
        sender.join();
        EXPECT_EQ(status_of(answer), 413) << c.name;
        EXPECT_EQ(json::parse(body_of(answer)), json({{"error", "请求内容过大，上传图片不能超过 10 MB"}})) << c.name;
    }
    EXPECT_EQ(route_runs, 0);
    EXPECT_EQ(count_in_log("ERROR"), 0);
}

TEST_F(ConnectionTest, BodiesWithinTheLimitReachTheRoute) {
    RunningFrame running([&](HttpFrame& frame) { body_route(frame, route_runs); });
    const std::string form = "text=" + std::string(9000, 'a');
    struct Case {
        const char* name;
        std::string request;
        bool half_close;
        json received;
    } cases[] = {
        {"no length, no body",
         head(running, "POST /api/body HTTP/1.1", "Connection: close\r\n\r\n"),
         false,
         {{"size", 0}, {"files", json::object()}}},
        {"no length, body ended by half-closing",
         head(running, "POST /api/body HTTP/1.1", "\r\n") + "hello",
         true,
         {{"size", 5}, {"files", json::object()}}},
        {"chunked",
         head(running, "POST /api/body HTTP/1.1", "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n") +
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false,
         {{"size", 11}, {"files", json::object()}}},
        {"9 KB form",
         head(running, "POST /api/body HTTP/1.1",
              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n\r\n") +
             form,
         false,
         {{"size", form.size()}, {"files", json::object()}}},
        {"multipart",
         head(running, "POST /api/body HTTP/1.1",
              "Content-Type: multipart/form-data; boundary=XYZ\r\nConnection: close\r\n"
              "Transfer-Encoding: chunked\r\n\r\n") +
             chunked("--XYZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n1234567\r\n--XYZ--\r\n"),
         false,
         {{"size", 0}, {"files", {{"image", 7}}}}},
    };
    for (const Case& c : cases) {
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(c.request)) << c.name;
        if (c.half_close) connection.half_close();
        auto start = std::chrono::steady_clock::now();
        std::string answer = connection.read_until_closed();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;  // not the 5 s read time-out
        EXPECT_EQ(status_of(answer), 200) << c.name << answer;
        if (status_of(answer) == 200) {
            EXPECT_EQ(json::parse(body_of(answer)), c.received) << c.name;
        }
    }
}

TEST_F(ConnectionTest, BodiesPastTheirDeadlineAreClosedWithoutAnswer) {
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_connection_limits_for_tests({.body_deadline = 1000ms});
    });
    // 40 pieces, one every 100 ms: never a pause as long as the read time-out, and 4 s in all.
    constexpr int PIECES = 40;
    struct Case {
        const char* name;
        std::string head_fields;
        std::string piece;
    } cases[] = {
        {"Content-Length", "Content-Length: " + std::to_string(PIECES) + "\r\n\r\n", "x"},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
        {"ended by half-closing", "\r\n", "x"},
    };
    for (const Case& c : cases) {
        RawConnection slow(running.port());
        ASSERT_TRUE(slow.send(head(running, "POST /api/body HTTP/1.1", c.head_fields) + c.piece)) << c.name;
        int pieces_sent = 1;
        while (pieces_sent < PIECES && slow.send(c.piece)) {
            ++pieces_sent;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_LT(pieces_sent, PIECES) << c.name;  // closed before the body ended
        EXPECT_EQ(slow.read_until_closed(5s), "") << c.name;
    }
    EXPECT_EQ(route_runs, 0);
    // A body sent in time on the same service is still read whole.
    auto answer = running.client().Post("/api/body", std::string(PIECES, 'x'), "application/octet-stream");
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body), json({{"size", PIECES}, {"files", json::object()}}));
}

// Answers a client waits for before it sends more: the interim 100 Continue
// before the body, and the answer to one request before the next on the same
// connection, after a pause.
TEST_F(ConnectionTest, ClientsThatWaitForAnAnswerGetIt) {
    RunningFrame running([&](HttpFrame& frame) { body_route(frame, route_runs); });
    {
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(head(running, "POST /api/body HTTP/1.1",
                                         "Content-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")));
        // The body is held back until the interim answer is here; if none came, the text would end
        // in "<open>".
        std::string interim = connection.read_until("\r\n\r\n");
        EXPECT_EQ(status_of(interim), 100) << interim;
        ASSERT_TRUE(connection.send("hello"));
        std::string answer = connection.read_until_closed();
        EXPECT_EQ(status_of(answer), 200) << answer;
        EXPECT_EQ(json::parse(body_of(answer)), json({{"size", 5}, {"files", json::object()}}));
    }
    RawConnection connection(running.port());
    // The first round leaves the connection open for the second, which asks for the close; hence
    // nothing is left to read at the end.
    for (const char* fields : {"\r\n", "Connection: close\r\n\r\n"}) {
        std::this_thread::sleep_for(300ms);  // the connection waits idle in between
        ASSERT_TRUE(connection.send(head(running, "GET /api/ping HTTP/1.1", fields)));
        std::string answer = connection.read_until("{\"pong\":true}");
        EXPECT_EQ(status_of(answer), 200) << answer;
    }
    EXPECT_EQ(connection.read_until_closed(), "");
}

TEST_F(ConnectionTest, ABurstOfConnectionsWaitsInTheBacklogAndIsAnswered) {
    ThreadGate gate;
    RunningFrame running([&](HttpFrame& frame) {
        body_route(frame, route_runs);
        frame.set_thread_starter_for_tests(gate.starter());
    });
    // The accept loop stands still: every connection of the burst has to wait in the backlog.
    gate.hold(true);
    std::vector<std::unique_ptr<RawConnection>> burst;
    // Non-blocking, so one thread can start all 200 connects; a single connect left waiting by a
    // full queue would hold up the others.
    for (int i = 0; i < 200; ++i) burst.push_back(std::make_unique<RawConnection>(running.port(), false));
    // The system completes handshakes without the server accepting, up to the length of the listen
    // queue, so this shows that the queue took the burst.
    bool all_established = eventually(
        [&] { return std::all_of(burst.begin(), burst.end(), [](auto& c) { return c->established(); }); }, 5s);
    // Released before the assertion: a failed ASSERT returns at once, and the accept loop would
    // still be held while the server is being shut down.
    gate.hold(false);
    ASSERT_TRUE(all_established);
    for (auto& connection : burst)
        ASSERT_TRUE(connection->send(head(running, "GET /api/ping HTTP/1.1", "Connection: close\r\n\r\n")));
    int answered = 0;
    for (auto& connection : burst) answered += status_of(connection->read_until_closed()) == 200;
    EXPECT_EQ(answered, 200);
}

}  // namespace
}  // namespace fotaro
