#include "generation/realtime_listener.h"

#include "core/logging.h"
#include "core/outbound_policy.h"
#include "core/public_url.h"
#include "generation/rh_client.h"
#include "generation/task_store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fotaro::generation {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Ends the listener; the text is the reason in the log line.
class ListenerStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lets another thread abandon the listener's pending operation: stopping the
// context makes its run() return with the operation still pending.
struct StopSwitch {
    std::mutex mutex;
    bool requested = false;  // guarded by mutex
    net::io_context context;

    void request() {
        std::lock_guard lock(mutex);
        requested = true;
        context.stop();
    }
};

// The running listeners by task id, and the limits of new ones.
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<StopSwitch>> running;  // guarded by registry_mutex
std::optional<RealtimeLimits> test_limits;                   // guarded by registry_mutex

class Listener {
public:
    Listener(const RealtimeTaskAccess& access, const RealtimeLimits& limits, StopSwitch& stop,
             const std::map<std::string, std::string>& node_titles)
        : access_(access), reader_(node_titles), limits_(limits), stop_(stop) {}

    void run(const std::string& url) {
        const PublicHttpsTarget target = check_public_websocket_url(url);
        // The roots of the same policy that judged the addresses.
        const std::string ca_file = outbound_policy().ca_file;
        if (target.scheme == "ws") {
            websocket::stream<beast::tcp_stream> ws(stop_.context);
            return listen(ws, target);
        }
        ssl::context tls(ssl::context::tls_client);
        tls.set_verify_mode(ssl::verify_peer);
        if (ca_file.empty()) {
            tls.set_default_verify_paths();
        } else {
            tls.load_verify_file(ca_file);
        }
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(stop_.context, tls);
        if (!parse_ip_address(target.host))
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
        ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
        listen(ws, target);
    }

private:
    template <class Stream>
    void listen(websocket::stream<Stream>& ws, const PublicHttpsTarget& target) {
        beast::tcp_stream& socket = beast::get_lowest_layer(ws);
        // Declared before the closer: a read abandoned by a stop still writes
        // into it while the closer lets that read end.
        beast::flat_buffer buffer;
        // Closed on every way out; nothing more is said to the peer. An operation
        // abandoned by a stop then ends (aborted) while its stream still exists.
        struct Closer {
            beast::tcp_stream& socket;
            net::io_context& context;
            ~Closer() {
                socket.close();
                context.restart();
                context.run_for(std::chrono::seconds(1));
            }
        } closer{socket, stop_.context};
        socket.expires_after(limits_.timeout);
        open(ws, target);
        ws.read_message_max(0);  // read_message bounds the size and stops without a closing handshake
        ws.control_callback([this, &socket](websocket::frame_type, beast::string_view) {
            // Inside the pending read: closing the socket makes that read fail.
            beast::error_code ignored;
            if (count_frame()) socket.socket().close(ignored);
        });
        for (;;) {
            if (!access_.task_active()) throw ListenerStopped("task finished");
            socket.expires_after(limits_.timeout);
            buffer.clear();
            read_message(ws, buffer);
            if (count_frame()) throw ListenerStopped(*limit_reason_);
            if (!ws.got_text()) continue;
            const auto progress = reader_.read(beast::buffers_to_string(buffer.data()));
            if (progress && !access_.store_if_active(*progress)) throw ListenerStopped("task finished");
            if (reader_.run_ended()) throw ListenerStopped("run finished");
        }
    }

    // One message into buffer, read piecewise no further than one byte past the limit.
    template <class Stream>
    void read_message(websocket::stream<Stream>& ws, beast::flat_buffer& buffer) {
        do {
            const std::size_t room = limits_.max_message_bytes + 1 - buffer.size();
            wait([&](auto handler) { ws.async_read_some(buffer, room, handler); });
        } while (!ws.is_message_done() && buffer.size() <= limits_.max_message_bytes);
        if (buffer.size() > limits_.max_message_bytes) {
            throw ListenerStopped("message larger than " + std::to_string(limits_.max_message_bytes) + " bytes");
        }
    }

    void open(websocket::stream<beast::tcp_stream>& ws, const PublicHttpsTarget& target) {
        connect(ws.next_layer(), target);
        handshake(ws, target);
    }

    void open(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws, const PublicHttpsTarget& target) {
        connect(ws.next_layer().next_layer(), target);
        wait([&](auto handler) { ws.next_layer().async_handshake(ssl::stream_base::client, handler); });
        handshake(ws, target);
    }

    // Only to the addresses judged when the address was checked (and that a test's gate lets through).
    void connect(beast::tcp_stream& socket, const PublicHttpsTarget& target) {
        const OutboundPolicy policy = outbound_policy();
        std::vector<tcp::endpoint> endpoints;
        for (const IpAddress& address : target.addresses) {
            if (!policy.allows_connection(address)) continue;
            endpoints.emplace_back(net::ip::make_address(to_string(address)), static_cast<unsigned short>(target.port));
        }
        wait([&](auto handler) { socket.async_connect(endpoints, handler); });
    }

    template <class Stream>
    void handshake(websocket::stream<Stream>& ws, const PublicHttpsTarget& target) {
        std::string host = target.host.find(':') == std::string::npos ? target.host : "[" + target.host + "]";
        if (target.port != (target.scheme == "ws" ? 80 : 443)) host += ":" + std::to_string(target.port);
        wait([&](auto handler) { ws.async_handshake(host, target.path, handler); });
    }

    // Starts an operation and runs the listener's own context until it completes:
    // Beast's time-outs bound only asynchronous operations.
    template <class Start>
    void wait(Start start) {
        result_.reset();
        start([this](beast::error_code error, auto&&...) { result_ = error; });
        {
            std::lock_guard lock(stop_.mutex);
            if (stop_.requested) throw ListenerStopped("stopped");
            stop_.context.restart();
        }
        stop_.context.run();
        if (limit_reason_) throw ListenerStopped(*limit_reason_);
        if (!result_) throw ListenerStopped("stopped");
        if (*result_) throw ListenerStopped(result_->message());
    }

    // Counts one frame against the limits; true (with the reason kept) when one is exceeded.
    bool count_frame() {
        const auto now = SteadyClock::now();
        if (now - window_start_ >= std::chrono::seconds(1)) {
            window_start_ = now;
            frames_in_window_ = 0;
        }
        if (++frames_ > limits_.max_frames) {
            limit_reason_ = "more than " + std::to_string(limits_.max_frames) + " frames";
        } else if (++frames_in_window_ > limits_.max_frames_per_second) {
            limit_reason_ = "more than " + std::to_string(limits_.max_frames_per_second) + " frames in a second";
        }
        return limit_reason_.has_value();
    }

    const RealtimeTaskAccess& access_;
    RealtimeMessageReader reader_;
    const RealtimeLimits limits_;
    StopSwitch& stop_;
    std::size_t frames_ = 0;
    std::size_t frames_in_window_ = 0;
    SteadyClock::time_point window_start_ = SteadyClock::now();
    std::optional<std::string> limit_reason_;
    // The outcome of the operation wait() runs; an abandoned one may still write it later.
    std::optional<beast::error_code> result_;
};

// Endings after which connecting again cannot help.
bool is_final_reason(const std::string& reason) {
    return reason == "task finished" || reason == "run finished" || reason == "stopped" ||
           reason.rfind("more than", 0) == 0 || reason.rfind("message larger", 0) == 0;
}

// Waits before a reconnection; false when a stop came meanwhile.
bool back_off(StopSwitch& stop, std::chrono::milliseconds wait) {
    std::unique_lock lock(stop.mutex);
    if (stop.requested) return false;
    stop.context.restart();
    net::steady_timer timer(stop.context, wait);
    lock.unlock();
    timer.async_wait([](const beast::error_code&) {});
    stop.context.run();
    lock.lock();
    return !stop.requested;
}

void listen_with(const std::string& task_id, const std::string& url, const RealtimeTaskAccess& access,
                 const RealtimeLimits& limits, StopSwitch& stop,
                 const std::map<std::string, std::string>& node_titles = {}) {
    std::string reason;
    std::chrono::milliseconds wait = limits.reconnect_backoff;
    for (int connection = 0;; ++connection) {
        try {
            Listener(access, limits, stop, node_titles).run(url);
        } catch (const UrlRefused& error) {
            reason = error.what();
            break;
        } catch (const std::exception& error) {
            reason = error.what();
        }
        // Silence (a queued task says nothing for a while) or a dropped connection:
        // listen again while the task is active, a bounded number of times.
        if (is_final_reason(reason) || connection >= limits.max_reconnects || !access.task_active()) break;
        logger().info("Realtime progress listener for task " + task_id + " reconnecting after: " + reason);
        if (!back_off(stop, wait)) {
            reason = "stopped";
            break;
        }
        wait = std::min(wait * 2, MAX_REALTIME_RECONNECT_BACKOFF);
    }
    logger().info("Realtime progress listener stopped for task " + task_id + ": " + reason);
}

}  // namespace

void run_realtime_listener(const std::string& task_id, const std::string& url, const RealtimeTaskAccess& access,
                           const RealtimeLimits& limits) {
    StopSwitch stop;
    listen_with(task_id, url, access, limits, stop);
}

void start_realtime_listener(const std::string& task_id, const std::string& url) {
    if (url.empty()) return;
    auto stop = std::make_shared<StopSwitch>();
    RealtimeLimits limits;
    {
        std::lock_guard lock(registry_mutex);
        if (running.count(task_id)) return;  // one listener per cloud task
        running[task_id] = stop;
        limits = test_limits.value_or(RealtimeLimits{});
    }
    std::thread([task_id, url, limits, stop] {
        const RealtimeTaskAccess access{
            [&] { return task_still_active(task_id); },
            [&](const RealtimeProgress& progress) { return store_realtime_progress_if_active(task_id, progress); }};
        // Node ids are shown by their titles in the workflow, fetched once per workflow.
        std::string key;
        if (const std::optional<TaskRecord> record = copy_task(task_id)) key = record->api_key;
        listen_with(task_id, url, access, limits, *stop, cached_workflow_node_titles(key));
        std::lock_guard lock(registry_mutex);
        running.erase(task_id);
    }).detach();
}

void stop_realtime_listener(const std::string& task_id) {
    std::lock_guard lock(registry_mutex);
    auto found = running.find(task_id);
    if (found != running.end()) found->second->request();
}

std::size_t running_realtime_listeners() {
    std::lock_guard lock(registry_mutex);
    return running.size();
}

void set_realtime_limits_for_tests(std::optional<RealtimeLimits> limits) {
    std::lock_guard lock(registry_mutex);
    test_limits = limits;
}

}  // namespace fotaro::generation
