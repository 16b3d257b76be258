#pragma once
// The connections under the HTTP frame: one thread per connection up to a
// bound, where a new connection takes the place of the one idle longest;
// idle connections closed early while connections are many; a deadline and
// size caps on each request head, a deadline on each request body and the body
// counted against the largest request body while it is read (whatever its
// transfer form); and a listen backlog of the system's usual size.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fotaro {

struct ConnectionLimits {
    // Connections served at once, each on a thread of its own. At the bound a
    // new connection closes the one that has waited longest for its next
    // request; when none waits, the new one is accepted and closed.
    std::size_t max_connection_threads = 4096;
    // From the first byte of a request to the end of its headers; past it the
    // connection is closed without an answer.
    std::chrono::milliseconds head_deadline{10000};
    // From the end of the headers to the end of the body, whatever its
    // transfer form; past it the connection is closed without an answer.
    std::chrono::milliseconds body_deadline{30000};
    // While more than a quarter of max_connection_threads are open, a
    // connection that waits this long for its next request is closed;
    // otherwise the keep-alive time-out holds.
    std::chrono::milliseconds crowded_idle_timeout{2000};
    std::size_t max_header_count = 100;
    // Request line and headers together.
    std::size_t max_head_bytes = 64 * 1024;
};

// Starts the work on a new thread of its own; throws (std::system_error) when
// the system refuses one.
using ThreadStarter = std::function<void(std::function<void()> work)>;

// The limit the request served on the calling thread ran into while it was
// read; head_unfinished: its head did not end in time or the client stopped
// sending it, so no answer reaches the client; body_unfinished: its body did
// not end, as the client stopped sending it (a pause longer than the read
// time-out, or the end of the connection) or it passed the body deadline,
// after which no answer reaches the client.
enum class RequestLimit { none, head_unfinished, head_too_large, body_too_large, body_unfinished };
RequestLimit request_limit_hit();

// The connection of the request served on the calling thread is closed once
// the answer is sent. For answers given before the request's body was read:
// its unread bytes must never be taken for the next request.
void close_connection_after_answer();
// The request's body has been read to its end. A request that declares a body
// (Content-Length above 0, or Transfer-Encoding) whose body was not read to
// its end ends its connection after the answer.
void note_request_body_read();
// Raises the process's soft limit on open files to its hard limit, so that the
// connection bound is not cut short by a default of 1024 descriptors. Call once
// at the start, before threads open files. The soft limit after the call, or -1
// when the limits cannot be read.
long raise_open_file_limit();

class ConnectionRegistry;

// An httplib server that serves its connections through the limits above. The
// largest request body is the library's payload maximum (set_payload_max_length);
// it holds for Content-Length, chunked and connection-close bodies alike.
class GuardedServer : public httplib::Server {
public:
    GuardedServer();

    // Both take effect at the next listen.
    void set_limits(const ConnectionLimits& limits) { limits_ = limits; }
    void set_thread_starter(ThreadStarter starter) { start_thread_ = std::move(starter); }

    // Binds host:port (0: any free port) and listens with the full backlog; the
    // bound port, or -1.
    int bind_with_backlog(const std::string& host, int port);

private:
    class Connection;
    bool process_and_close_socket(socket_t sock) override;
    bool serve(Connection& connection);

    ConnectionLimits limits_;
    ThreadStarter start_thread_;
    // The connections of the current listen; set on the listening thread
    // before the first connection's thread starts.
    std::shared_ptr<ConnectionRegistry> registry_;
};

}  // namespace fotaro
