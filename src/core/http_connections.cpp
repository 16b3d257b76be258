#include "core/http_connections.h"

#include "core/logging.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace fotaro {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The system's usual backlog (the library listens with 5).
constexpr int LISTEN_BACKLOG = 511;
// A body without Content-Length or chunked framing is the bytes that follow the
// head up to the end of the connection, when they follow it at once; otherwise
// there is no body.
constexpr Milliseconds UNFRAMED_BODY_GRACE{100};
// After a request was cut short by a limit: how long its unread rest is taken
// in and dropped, so that the answer is not lost to a reset, and how long the
// client may pause in it.
constexpr Milliseconds LINGER_LIMIT{5000};
constexpr Milliseconds LINGER_IDLE{1000};
// How often a connection waiting for its next request looks whether the service stops.
constexpr Milliseconds STOP_CHECK_INTERVAL{100};
// A write up to this size (an answer's head) waits for the next one, so that
// head and body leave in one send: one system call and one wake-up of the
// client fewer per answer.
constexpr std::size_t HELD_WRITE_MAX_BYTES = 8192;

// Set on the accept thread while it closes a connection it could not give a thread.
thread_local bool closing_refused_connection = false;

void close_socket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// Waits until the socket is ready for the events or the time is up; true when ready.
bool wait_for(int sock, short events, Milliseconds limit) {
    pollfd entry{sock, events, 0};
    auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<Milliseconds>(end - Clock::now()).count();
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

Milliseconds duration_of(time_t seconds, time_t microseconds) {
    return Milliseconds(seconds * 1000 + microseconds / 1000);
}

}  // namespace

// The connections being served: their count against the bound, and those
// waiting for their next request, longest waiting first. Shared by the accept
// thread, which admits connections, and the connection threads; held by each
// thread, since a thread may end after the task queue is gone. Thread-safe.
class ConnectionRegistry {
public:
    // One connection, on its own thread: admitted, it is counted until it
    // leaves at its end (the destructor) or is counted out earlier because it
    // was closed for others. Its socket stays open while it is idle.
    class Member {
    public:
        Member(ConnectionRegistry& registry, int sock) : registry_(registry), sock_(sock) {}
        ~Member() { registry_.leave(*this); }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

        // Waiting for the next request: the bound may close it for a new connection.
        void begin_idle() { registry_.begin_idle(*this); }
        // False when it was closed for others meanwhile: it must not serve another request.
        bool end_idle() { return registry_.end_idle(*this); }
        // Idle for the crowded idle time-out: true when it must close, as connections are many.
        bool close_when_crowded() { return registry_.close_when_crowded(*this); }

    private:
        friend class ConnectionRegistry;
        ConnectionRegistry& registry_;
        const int sock_;
        // Guarded by registry_.mutex_.
        bool idle_ = false;
        bool counted_out_ = false;
        std::list<Member*>::iterator place_;
    };

    enum class Admission { admitted, admitted_closing_idle, refused };

    explicit ConnectionRegistry(std::size_t max_connections)
        : max_connections_(max_connections), crowded_above_(max_connections / 4) {}

    // Accept thread: a place and a thread for a new connection. At the bound
    // the connection idle longest is closed for it (its thread notices at once
    // and ends); refused when none is idle.
    Admission admit() {
        std::lock_guard lock(mutex_);
        Admission admission = Admission::admitted;
        if (open_ >= max_connections_ && !idle_.empty()) {
            Member& oldest = *idle_.front();
            count_out(oldest);
            // Its thread is in recv on the socket, which it closes only after end_idle.
            ::shutdown(oldest.sock_, SHUT_RDWR);
            admission = Admission::admitted_closing_idle;
        }
        if (open_ >= max_connections_) return Admission::refused;
        ++open_;
        ++threads_;
        return admission;
    }

    // Accept thread: an admitted connection got no thread; its place and thread count are given back.
    void withdraw() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        thread_ended();
    }

    // A connection thread, as its last step.
    void thread_ended() {
        std::lock_guard lock(mutex_);
        if (--threads_ == 0) no_threads_.notify_all();
    }

    void wait_for_threads() {
        std::unique_lock lock(mutex_);
        no_threads_.wait(lock, [this] { return threads_ == 0; });
    }

    std::size_t max_connections() const { return max_connections_; }
    // More than a quarter of the bound is open.
    bool crowded() {
        std::lock_guard lock(mutex_);
        return open_ > crowded_above_;
    }

private:
    void begin_idle(Member& member) {
        std::lock_guard lock(mutex_);
        if (member.counted_out_) return;
        member.idle_ = true;
        member.place_ = idle_.insert(idle_.end(), &member);
    }

    bool end_idle(Member& member) {
        std::lock_guard lock(mutex_);
        if (member.idle_) idle_.erase(member.place_);
        member.idle_ = false;
        return !member.counted_out_;
    }

    bool close_when_crowded(Member& member) {
        std::lock_guard lock(mutex_);
        if (member.counted_out_) return true;  // closed for a new connection meanwhile
        if (open_ <= crowded_above_) return false;
        count_out(member);
        return true;
    }

    void leave(Member& member) {
        std::lock_guard lock(mutex_);
        if (member.idle_) idle_.erase(member.place_);
        member.idle_ = false;
        if (!member.counted_out_) --open_;
        member.counted_out_ = true;
    }

    // The connection no longer counts against the bound: it is about to close.
    void count_out(Member& member) {
        if (member.idle_) idle_.erase(member.place_);
        member.idle_ = false;
        member.counted_out_ = true;
        --open_;
    }

    const std::size_t max_connections_;
    const std::size_t crowded_above_;
    std::mutex mutex_;
    std::condition_variable no_threads_;
    std::size_t open_ = 0;     // admitted connections not counted out
    std::size_t threads_ = 0;  // connection threads not ended
    std::list<Member*> idle_;  // longest idle first
};

namespace {

// One thread per connection, up to a bound: a request waiting on a file dialog
// or a slow cloud call must never hold up the others, and no client may use up
// the process's threads. At the bound a new connection takes the place of an
// idle one; a connection that gets no thread is closed. The service goes on
// accepting.
class ConnectionThreads : public httplib::TaskQueue {
public:
    ConnectionThreads(std::shared_ptr<ConnectionRegistry> registry, ThreadStarter start_thread)
        : registry_(std::move(registry)), start_thread_(std::move(start_thread)) {}

    void enqueue(std::function<void()> task) override {
        auto admission = registry_->admit();
        std::string bound = std::to_string(registry_->max_connections());
        if (admission == ConnectionRegistry::Admission::refused)
            return refuse(task, "too many connections (" + bound + ")");
        // One warning until connections are few again.
        if (admission == ConnectionRegistry::Admission::admitted_closing_idle) {
            if (!closing_idle_) logger().warning("Closed idle connections for new ones: " + bound + " open");
            closing_idle_ = true;
        } else if (closing_idle_ && !registry_->crowded()) {
            closing_idle_ = false;
        }
        try {
            // The thread holds the registry, not the queue: the queue may be gone when it ends.
            start_thread_([registry = registry_, task] {
                try {
                    task();
                } catch (const std::exception& error) {
                    logger().error(std::string("Connection failed: ") + error.what());
                }
                registry->thread_ended();
            });
            refusing_ = false;
        } catch (const std::exception& error) {
            registry_->withdraw();
            refuse(task, std::string("cannot start a thread: ") + error.what());
        }
    }

    // Waits for every connection thread: they use the server.
    void shutdown() override { registry_->wait_for_threads(); }

private:
    // The task closes its connection at once on this thread; one warning per burst of refusals.
    void refuse(const std::function<void()>& task, const std::string& reason) {
        if (!refusing_) logger().warning("Closed a connection: " + reason);
        refusing_ = true;
        closing_refused_connection = true;
        task();
        closing_refused_connection = false;
    }

    std::shared_ptr<ConnectionRegistry> registry_;
    ThreadStarter start_thread_;
    bool refusing_ = false;  // only the accept thread enqueues
    bool closing_idle_ = false;
};

void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// What the frame and the connection learn of one request while it is served.
struct RequestFacts {
    RequestLimit limit = RequestLimit::none;
    bool close_after_answer = false;
    bool body_declared = false;
    bool body_read = false;
};

}  // namespace

// A socket as the library's stream, with the limits of each request as it is read:
// the head (request line and headers) under a deadline and size caps, then the
// body counted against the largest request body.
class GuardedServer::Connection : public httplib::Stream {
public:
    struct Settings {
        ConnectionLimits limits;
        Milliseconds read_timeout;
        Milliseconds write_timeout;
        Milliseconds keep_alive_timeout;
        std::size_t max_body_bytes;
    };

    // member: the connection's place among those served; it outlives the connection.
    Connection(int sock, const Settings& settings, ConnectionRegistry::Member& member)
        : sock_(sock), settings_(settings), member_(member) {
        // Writes block for at most the write time-out, so they need no poll first.
        timeval limit{static_cast<time_t>(settings.write_timeout.count() / 1000),
                      static_cast<suseconds_t>(settings.write_timeout.count() % 1000 * 1000)};
        ::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A connection waiting for its next request sleeps in recv, which
        // wakes at least this often to look whether the service stops.
        Milliseconds idle_wake = std::min(STOP_CHECK_INTERVAL, settings.keep_alive_timeout);
        timeval wake{0, static_cast<suseconds_t>(std::max<long long>(idle_wake.count(), 1) * 1000)};
        ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        // Static files and results fit in one send that needs no wait for the reader.
        int send_buffer = 512 * 1024;
        ::setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }

    // Waits for the next request's first byte (or the end of the connection);
    // false when the keep-alive time is up, the service stops, or the
    // connection is closed for others (as member).
    bool wait_for_request(const std::function<bool()>& serving) {
        if (buffered() > 0) return true;
        member_.begin_idle();
        bool arrived = wait_idle(serving);
        return member_.end_idle() && arrived;
    }

    void start_request() {
        phase_ = Phase::head;
        head_deadline_ = Clock::now() + settings_.limits.head_deadline;
        head_bytes_ = 0;
        head_lines_ = 0;
        body_bytes_ = 0;
        body_absent_ = false;
        facts_ = {};
    }

    // The headers are complete: the body's framing decides how it is read.
    void head_complete(const httplib::Request& req) {
        phase_ = Phase::body;
        body_deadline_ = Clock::now() + settings_.limits.body_deadline;
        unframed_body_ = false;
        facts_.body_declared =
            req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0;
        if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) return;
        if (!req.has_header("Content-Length")) {
            unframed_body_ = true;
            return;
        }
        // Refused before a byte of it is read.
        if (req.get_header_value<uint64_t>("Content-Length") > settings_.max_body_bytes)
            fail(RequestLimit::body_too_large);
    }

    RequestFacts& facts() { return facts_; }
    // Nothing cut the last request short and nothing of it is left unread: the
    // next one may follow on this connection.
    bool reusable() const {
        return !failed_ && !facts_.close_after_answer && (!facts_.body_declared || facts_.body_read);
    }

    // After a limit cut a request short, the client may still be sending: the
    // rest is taken in and dropped for a while so that it reads the answer.
    void close() {
        flush();
        if (facts_.limit == RequestLimit::head_too_large || facts_.limit == RequestLimit::body_too_large) {
            ::shutdown(sock_, SHUT_WR);
            std::array<char, 16384> sink;
            for (auto end = Clock::now() + LINGER_LIMIT; Clock::now() < end;) {
                auto left = std::chrono::duration_cast<Milliseconds>(end - Clock::now());
                if (!wait_for(sock_, POLLIN, std::min(left, LINGER_IDLE))) break;
                if (::recv(sock_, sink.data(), sink.size(), 0) <= 0) break;
            }
        }
        close_socket(sock_);
    }

    bool is_readable() const override { return buffered() > 0 || wait_for(sock_, POLLIN, settings_.read_timeout); }
    // Sends block for at most the write time-out (SO_SNDTIMEO), so there is nothing to wait for here.
    bool is_writable() const override { return !timed_out_; }

    ssize_t read(char* ptr, size_t size) override {
        if (failed_) return -1;
        if (phase_ == Phase::body && unframed_body_ && body_bytes_ == 0 && buffered() == 0 &&
            (body_absent_ || !wait_for(sock_, POLLIN, UNFRAMED_BODY_GRACE))) {
            body_absent_ = true;
            return 0;
        }
        if (buffered() == 0) {
            ssize_t filled = fill();
            if (filled <= 0 && phase_ == Phase::head) facts_.limit = RequestLimit::head_unfinished;
            // A body without framing ends with the connection; a framed one must not.
            bool body_cut = filled < 0 || !unframed_body_;
            if (filled <= 0 && phase_ == Phase::body && body_cut && facts_.limit == RequestLimit::none)
                facts_.limit = RequestLimit::body_unfinished;
            if (filled <= 0) return filled;
        }
        size_t n = std::min(size, buffered());
        if (phase_ == Phase::head && !count_head(n)) return -1;
        if (phase_ == Phase::body && (body_bytes_ += n) > settings_.max_body_bytes)
            return fail(RequestLimit::body_too_large);
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        if (phase_ == Phase::head) head_lines_ += std::count(ptr, ptr + n, '\n');
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (timed_out_) return -1;
        if (held_.empty() && size <= HELD_WRITE_MAX_BYTES) {
            held_.assign(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return send_after_held(ptr, size);
    }

    // Sends what a write held back; false when the connection failed.
    bool flush() { return send_after_held(nullptr, 0) >= 0; }

    // Asked for every request; the answer never changes on one connection.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!remote_.known) remote_ = address_of(::getpeername);
        ip = remote_.ip;
        port = remote_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_.known) local_ = address_of(::getsockname);
        ip = local_.ip;
        port = local_.port;
    }
    socket_t socket() const override { return sock_; }

private:
    enum class Phase { head, body };

    size_t buffered() const { return end_ - start_; }

    // One blocking recv both waits for the request and reads it; it wakes at
    // least every STOP_CHECK_INTERVAL. True when a request's first byte came.
    bool wait_idle(const std::function<bool()>& serving) {
        auto start = Clock::now();
        for (auto end = start + settings_.keep_alive_timeout;;) {
            if (ssize_t n = receive(0); n >= 0) return n > 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            auto now = Clock::now();
            if (now >= end || !serving()) return false;
            if (now - start >= settings_.limits.crowded_idle_timeout && member_.close_when_crowded()) return false;
        }
    }

    // Sends the held bytes whole, then as much of data as one send takes: that
    // much of data, or -1 when the connection failed.
    ssize_t send_after_held(const char* data, size_t size) {
        if (held_.empty() && size == 0) return 0;
        size_t held_sent = 0;
        for (;;) {
            iovec parts[2] = {{held_.data() + held_sent, held_.size() - held_sent}, {const_cast<char*>(data), size}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            ssize_t sent = ::sendmsg(sock_, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) {
                held_.clear();
                return -1;
            }
            held_sent += static_cast<size_t>(sent);
            if (held_sent >= held_.size()) {
                ssize_t of_data = static_cast<ssize_t>(held_sent - held_.size());
                held_.clear();
                return of_data;
            }
        }
    }

    // Reads what the socket has into the empty buffer: its size, 0 at the end of the connection, -1 on failure.
    ssize_t fill() {
        if (phase_ == Phase::body && Clock::now() >= body_deadline_) return time_out(RequestLimit::body_unfinished);
        // What has arrived is taken without a poll; only an empty socket is waited on.
        if (ssize_t n = receive(MSG_DONTWAIT); n >= 0) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(RequestLimit::none);
        // The client may wait for what was written (100 Continue) before it sends more.
        if (!flush()) return fail(RequestLimit::none);
        if (phase_ == Phase::head) {
            auto limit = std::chrono::duration_cast<Milliseconds>(head_deadline_ - Clock::now());
            if (limit.count() <= 0 || !wait_for(sock_, POLLIN, limit)) return time_out(RequestLimit::none);
        } else {
            auto left = std::chrono::duration_cast<Milliseconds>(body_deadline_ - Clock::now());
            bool deadline_first = left < settings_.read_timeout;
            if (!wait_for(sock_, POLLIN, deadline_first ? left : settings_.read_timeout))
                return deadline_first ? time_out(RequestLimit::body_unfinished) : fail(RequestLimit::none);
        }
        ssize_t n = receive(0);
        if (n < 0) return fail(RequestLimit::none);
        return n;
    }

    // One recv into the empty buffer: its size, 0 at the end of the connection, -1 with errno.
    ssize_t receive(int flags) {
        ssize_t n;
        do n = ::recv(sock_, buffer_.data(), buffer_.size(), flags);
        while (n < 0 && errno == EINTR);
        if (n < 0) return n;
        start_ = 0;
        end_ = static_cast<size_t>(n);
        return n;
    }

    // The head may take n more bytes; the library reads it a byte at a time.
    bool count_head(size_t& n) {
        if (head_lines_ > settings_.limits.max_header_count + 1 || head_bytes_ >= settings_.limits.max_head_bytes) {
            fail(RequestLimit::head_too_large);
            return false;
        }
        n = std::min(n, settings_.limits.max_head_bytes - head_bytes_);
        head_bytes_ += n;
        return true;
    }

    ssize_t fail(RequestLimit limit) {
        failed_ = true;
        if (limit != RequestLimit::none) facts_.limit = limit;
        return -1;
    }

    // A head or body past its deadline gets no answer: the connection is closed.
    ssize_t time_out(RequestLimit limit) {
        timed_out_ = true;
        return fail(limit);
    }

    struct Address {
        bool known = false;
        std::string ip;
        int port = 0;
    };

    template <typename NameOf>
    Address address_of(NameOf name_of) const {
        Address found{true, "", 0};
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (name_of(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return found;
        std::array<char, NI_MAXHOST> host{};
        std::array<char, NI_MAXSERV> service{};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                          service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return found;
        found.ip = host.data();
        found.port = std::atoi(service.data());
        return found;
    }

    const int sock_;
    const Settings settings_;
    ConnectionRegistry::Member& member_;
    mutable Address remote_;  // the connection's own thread only
    mutable Address local_;
    std::array<char, 4096> buffer_{};
    std::string held_;  // a small write waiting to leave with the next one
    size_t start_ = 0;
    size_t end_ = 0;

    Phase phase_ = Phase::head;
    Clock::time_point head_deadline_;
    Clock::time_point body_deadline_;
    size_t head_bytes_ = 0;
    size_t head_lines_ = 0;
    size_t body_bytes_ = 0;
    bool unframed_body_ = false;
    bool body_absent_ = false;
    bool failed_ = false;
    bool timed_out_ = false;
    RequestFacts facts_;
};

namespace {
// What is known of the request the calling thread serves.
thread_local RequestFacts* current_request = nullptr;
}  // namespace

RequestLimit request_limit_hit() { return current_request ? current_request->limit : RequestLimit::none; }

void close_connection_after_answer() {
    if (current_request) current_request->close_after_answer = true;
}

void note_request_body_read() {
    if (current_request) current_request->body_read = true;
}

long raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<long>(limit.rlim_cur);
}

GuardedServer::GuardedServer() : start_thread_(start_detached_thread) {
    new_task_queue = [this] {
        registry_ = std::make_shared<ConnectionRegistry>(limits_.max_connection_threads);
        return new ConnectionThreads(registry_, start_thread_);
    };
}

int GuardedServer::bind_with_backlog(const std::string& host, int port) {
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // Listening again on a listening socket changes only its backlog. Without
    // it a burst of connections waits for the clients' SYN retries.
    if (bound > 0 && ::listen(svr_sock_, LISTEN_BACKLOG) != 0) return -1;
    return bound;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (closing_refused_connection) {
        close_socket(sock);
        return false;
    }
    ConnectionRegistry::Member member(*registry_, sock);
    Connection connection(sock,
                          {limits_, duration_of(read_timeout_sec_, read_timeout_usec_),
                           duration_of(write_timeout_sec_, write_timeout_usec_),
                           Milliseconds(keep_alive_timeout_sec_ * 1000), payload_max_length_},
                          member);
    current_request = &connection.facts();
    bool served = serve(connection);
    current_request = nullptr;
    connection.close();
    return served;
}

bool GuardedServer::serve(Connection& connection) {
    bool served = false;
    auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!serving() || !connection.wait_for_request(serving)) break;
        connection.start_request();
        bool closed = false;
        served = process_request(connection, left == 1, closed,
                                 [&connection](httplib::Request& req) { connection.head_complete(req); });
        if (!connection.flush()) break;
        if (!served || closed || !connection.reusable()) break;
    }
    return served;
}

}  // namespace fotaro
