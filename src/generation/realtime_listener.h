#pragma once
// The realtime listener of one cloud task: a WebSocket client that receives the
// progress RunningHub pushes while the task runs and stores it in the task
// record. It sends no message of its own. After silence or a dropped
// connection it connects again, with back-off and a bounded number of times,
// while the task is active; after it ends, progress comes from polling alone,
// combined with the last stored record.
//
// The address comes from RunningHub's answer, so it is held to the outbound
// rules: wss or ws only, the host resolved and every address judged by the
// outbound policy, and the connection made to exactly those addresses.
#include "generation/realtime_progress.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace fotaro::generation {

// Bounds the opening (connection, TLS and WebSocket handshakes) and every receive.
inline constexpr std::chrono::milliseconds REALTIME_TIMEOUT{8000};
// A task runs for at most about half an hour and RunningHub sends a few
// messages per workflow node; far more means a broken or hostile peer.
inline constexpr std::size_t MAX_REALTIME_FRAMES = 20000;
inline constexpr std::size_t MAX_REALTIME_FRAMES_PER_SECOND = 100;
// A queued task may be silent for minutes: about 12 reconnections of 8 s
// silence plus back-off cover ten minutes.
inline constexpr int MAX_REALTIME_RECONNECTS = 12;
inline constexpr std::chrono::milliseconds REALTIME_RECONNECT_BACKOFF{1000};
inline constexpr std::chrono::milliseconds MAX_REALTIME_RECONNECT_BACKOFF{30000};

struct RealtimeLimits {
    std::chrono::milliseconds timeout = REALTIME_TIMEOUT;
    std::size_t max_message_bytes = MAX_REALTIME_MESSAGE_BYTES;
    // Messages and control frames (ping, pong, close) together.
    std::size_t max_frames = MAX_REALTIME_FRAMES;
    std::size_t max_frames_per_second = MAX_REALTIME_FRAMES_PER_SECOND;
    // Connections after the first one, and the wait before the first of them (doubling).
    int max_reconnects = MAX_REALTIME_RECONNECTS;
    std::chrono::milliseconds reconnect_backoff = REALTIME_RECONNECT_BACKOFF;
};

// The listener's only ways to its task's record; each is one hold of the task-store lock.
struct RealtimeTaskAccess {
    std::function<bool()> task_active;
    // False, storing nothing, when the task is no longer active.
    std::function<bool(const RealtimeProgress&)> store_if_active;
};

// Listens on the calling thread until the task is no longer active (checked
// before every receive and by every store), a limit is hit, the address is
// refused, or stop_realtime_listener is called for the task. An opening or
// receive that takes longer than the timeout, a close by the peer or a network
// failure ends the connection; the listener then connects again (see above)
// until its reconnections are spent.
// Binary messages, malformed JSON and messages without a percentage are
// ignored. Ends with the INFO line "Realtime progress listener stopped for task
// {task_id}: {reason}"; never throws.
void run_realtime_listener(const std::string& task_id, const std::string& url, const RealtimeTaskAccess& access,
                           const RealtimeLimits& limits = {});

// Starts the listener of a task in the task store on a thread of its own
// (detached). Nothing when url is empty.
void start_realtime_listener(const std::string& task_id, const std::string& url);

// Ends the task's listener now, abandoning its pending receive; nothing when
// none runs. Safe from any thread.
void stop_realtime_listener(const std::string& task_id);

// Listeners started by start_realtime_listener and not yet ended.
std::size_t running_realtime_listeners();

// Tests only: the limits of listeners started from now on (nullopt: the defaults).
void set_realtime_limits_for_tests(std::optional<RealtimeLimits> limits);

}  // namespace fotaro::generation
