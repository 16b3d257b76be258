#include "realtime_channel.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>

#include <stdexcept>

namespace fotaro::runninghub_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct RealtimeChannel::Server {
    net::io_context context;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{context};
};

std::vector<RealtimeFrame> default_realtime_frames() {
    // A workflow run as ComfyUI reports it (the channel's messages follow ComfyUI's
    // native WebSocket protocol): the queue status, the start, each node as it
    // runs, the sampler's steps, the saved output and the end.
    const auto frame = [](const char* payload) { return RealtimeFrame{RealtimeFrameKind::text, payload, 1, {}}; };
    return {
        frame(R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":1}}}})"),
        frame(R"({"type":"execution_start","data":{"prompt_id":"sim"}})"),
        frame(R"({"type":"executing","data":{"node":"35","prompt_id":"sim"}})"),
        frame(R"({"type":"executing","data":{"node":"45","prompt_id":"sim"}})"),
        frame(R"({"type":"progress","data":{"value":5,"max":20,"node":"45","prompt_id":"sim"}})"),
        frame(R"({"type":"progress","data":{"value":20,"max":20,"node":"45","prompt_id":"sim"}})"),
        frame(R"({"type":"executed","data":{"node":"9","output":{"images":[]},"prompt_id":"sim"}})"),
        frame(R"({"type":"execution_success","data":{"prompt_id":"sim"}})"),
    };
}

std::vector<RealtimeFrame> legacy_realtime_frames() {
    // Progress in summary forms: a fraction, a percent text, node counts.
    return {
        {RealtimeFrameKind::text, R"({"type":"progress","data":{"nodeName":"LoadImage","percent":0.1}})", 1, {}},
        {RealtimeFrameKind::text,
         R"({"type":"progress","data":{"totalPercent":"45%","node_name":"FaceDetect"}})",
         1,
         {}},
        {RealtimeFrameKind::text,
         R"({"type":"executing","completedNodes":6,"totalNodes":10,"data":{"nodeProgress":50,"currentNode":"upscale"}})",
         1,
         {}},
    };
}

RealtimeFrame oversized_frame(std::size_t bytes) {
    const std::string head = R"({"percent": 50, "pad": ")";
    const std::string tail = "\"}";
    return {RealtimeFrameKind::text, head + std::string(bytes - head.size() - tail.size(), 'x') + tail, 1, {}};
}

RealtimeFrame deep_json_frame(int depth) {
    return {RealtimeFrameKind::text,
            R"({"percent": 50, "data": )" + std::string(depth, '[') + std::string(depth, ']') + "}",
            1,
            {}};
}

RealtimeChannel::RealtimeChannel(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                                 std::function<bool(const std::string&)> task_exists,
                                 std::function<RealtimeScript()> script, std::function<void(const std::string&)> breach)
    : server_(std::make_unique<Server>()),
      task_exists_(std::move(task_exists)),
      script_(std::move(script)),
      breach_(std::move(breach)) {
    server_->tls.use_certificate_chain_file(cert_file.string());
    server_->tls.use_private_key_file(key_file.string(), ssl::context::pem);
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    server_->acceptor.open(endpoint.protocol());
    server_->acceptor.bind(endpoint);
    server_->acceptor.listen();
    port_ = server_->acceptor.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

RealtimeChannel::~RealtimeChannel() {
    stopping_ = true;
    // Wakes the blocked accept and every blocked read or write.
    ::shutdown(server_->acceptor.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(serve_threads_);
    }
    for (std::thread& thread : threads) thread.join();
}

std::size_t RealtimeChannel::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_fds_.size();
}

void RealtimeChannel::accept_loop() {
    while (!stopping_) {
        beast::error_code error;
        tcp::socket socket = server_->acceptor.accept(error);
        if (error || stopping_) return;
        std::lock_guard lock(mutex_);
        open_fds_.insert(socket.native_handle());
        serve_threads_.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
    }
}

void RealtimeChannel::pause(std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
    }
}

void RealtimeChannel::serve(net::ip::tcp::socket socket) {
    const int fd = socket.native_handle();
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), server_->tls);
    beast::error_code error;
    ws.next_layer().handshake(ssl::stream_base::server, error);
    http::request<http::string_body> request;
    beast::flat_buffer buffer;
    if (!error) http::read(ws.next_layer(), buffer, request, error);
    const RealtimeScript script = script_();
    const std::string target(request.target());
    const std::string prefix = "/ws/";
    if (!error) {
        const bool known = target.rfind(prefix, 0) == 0 && task_exists_(target.substr(prefix.size()));
        if (!known || script.refuse_handshake || !websocket::is_upgrade(request)) {
            http::response<http::string_body> refusal{known ? http::status::forbidden : http::status::not_found, 11};
            refusal.set(http::field::content_type, "text/plain");
            refusal.body() = known ? "forbidden" : "no such task";
            refusal.prepare_payload();
            http::write(ws.next_layer(), refusal, error);
            error = beast::error::timeout;  // ends here
        }
    }
    if (!error) ws.accept(request, error);
    if (!error) ++connections_;
    // A task's messages are sent once: a reconnection gets those not yet sent.
    const std::string task_id = target.size() > prefix.size() ? target.substr(prefix.size()) : "";
    std::size_t skip = 0;
    {
        std::lock_guard lock(mutex_);
        skip = delivered_[task_id];
    }
    for (std::size_t index = 0; index < script.frames.size(); ++index) {
        const RealtimeFrame& frame = script.frames[index];
        if (index < skip) continue;
        for (int i = 0; i < frame.repeat && !error && !stopping_; ++i) {
            pause(frame.gap);
            if (frame.kind == RealtimeFrameKind::ping) {
                websocket::ping_data data;
                data.assign(frame.payload.data(), std::min<std::size_t>(frame.payload.size(), data.max_size()));
                ws.ping(data, error);
            } else {
                ws.text(frame.kind == RealtimeFrameKind::text);
                ws.write(net::buffer(frame.payload), error);
            }
        }
        if (error || stopping_) break;
        std::lock_guard lock(mutex_);
        delivered_[task_id] = index + 1;
    }
    if (!error && script.end == RealtimeEnd::close) ws.close(websocket::close_code::normal, error);
    // Staying open: read until the client leaves; a message from it breaks the contract.
    while (!error && script.end == RealtimeEnd::stay_open && !stopping_) {
        beast::flat_buffer incoming;
        ws.read(incoming, error);
        if (!error) breach_("realtime: the client sent a message");
    }
    {
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
}

}  // namespace fotaro::runninghub_sim
