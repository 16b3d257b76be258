#pragma once
// The simulator's realtime channel: a WebSocket server over TLS on its own port
// of 127.0.0.1, answering wss://<API host>:<port>/ws/<task id> as RunningHub's
// netWssUrl does. Each connection plays the script in force when it arrived:
// progress messages in RunningHub's forms, then the chosen ending; faults
// (junk, binary, oversized or deeply nested frames, floods, a refused
// handshake, silence, a dropped connection) are frames and endings too.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fotaro::runninghub_sim {

enum class RealtimeFrameKind { text, binary, ping };

struct RealtimeFrame {
    RealtimeFrameKind kind = RealtimeFrameKind::text;
    std::string payload;
    int repeat = 1;                    // sent this many times
    std::chrono::milliseconds gap{0};  // pause before each sending
};

// After the frames: stay open and silent until the client leaves, close with a
// close frame, or drop the connection without one.
enum class RealtimeEnd { stay_open, close, drop };

// ComfyUI-style messages of one run: status, execution_start, executing,
// progress {value, max, node}, executed, execution_success.
std::vector<RealtimeFrame> default_realtime_frames();
// Summary forms some channels send: percent fractions and texts, node counts.
std::vector<RealtimeFrame> legacy_realtime_frames();

struct RealtimeScript {
    std::vector<RealtimeFrame> frames = default_realtime_frames();
    RealtimeEnd end = RealtimeEnd::stay_open;
    bool refuse_handshake = false;  // answer 403 instead of the upgrade
};

// Frames for tests of the client's limits.
RealtimeFrame oversized_frame(std::size_t bytes);  // a text message of that many bytes, valid JSON
RealtimeFrame deep_json_frame(int depth);          // {"data": [[...]], "percent": 50} nested that deep

class RealtimeChannel {
public:
    // Serves with the certificate and key given; task_exists decides which
    // /ws/<id> paths are accepted, script gives the script for a new connection,
    // breach records a contract breach by the client.
    RealtimeChannel(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                    std::function<bool(const std::string&)> task_exists, std::function<RealtimeScript()> script,
                    std::function<void(const std::string&)> breach);
    ~RealtimeChannel();
    RealtimeChannel(const RealtimeChannel&) = delete;
    RealtimeChannel& operator=(const RealtimeChannel&) = delete;

    int port() const { return port_; }
    // WebSocket connections accepted so far.
    std::size_t connections() const { return connections_; }
    // Connections open now.
    std::size_t open_connections() const;

private:
    struct Server;
    void accept_loop();
    void serve(boost::asio::ip::tcp::socket socket);
    void pause(std::chrono::milliseconds wait) const;

    std::unique_ptr<Server> server_;
    std::function<bool(const std::string&)> task_exists_;
    std::function<RealtimeScript()> script_;
    std::function<void(const std::string&)> breach_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::set<int> open_fds_;                  // guarded by mutex_
    std::vector<std::thread> serve_threads_;  // guarded by mutex_
    // Per task id, how many script frames went out whole; guarded by mutex_.
    std::map<std::string, std::size_t> delivered_;
};

}  // namespace fotaro::runninghub_sim
