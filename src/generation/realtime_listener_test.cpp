#include "generation/realtime_listener.h"

#include "core/atomic_file.h"
#include "core/png_writer.h"
#include "core/storage.h"
#include "generation/rh_client.h"
#include "generation/task_store.h"
#include "support/simulator_route_test.h"
#include "support/waiting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace fotaro::generation {
namespace {

namespace sim = runninghub_sim;
using ::testing::HasSubstr;
using ::testing::Not;
using Stored = std::vector<std::pair<int, std::string>>;

const std::string KEY = "sk-realtime-key-00000001";
const std::string TASK = "0123456789abcdef0123456789abcdef";

// A listener against the simulator's realtime channel, with the task record
// replaced by a list of what was stored.
class RealtimeListener : public SimulatorRouteTest {
protected:
    RealtimeListener() : SimulatorRouteTest(KEY) {}

    // A cloud task at the simulator; its realtime address. Each has a key of
    // its own, since RunningHub runs one task per key at a time.
    std::string create_cloud_task() {
        const std::string key = KEY + "-" + std::to_string(++tasks);
        simulator.add_account(key, "100");
        std::vector<unsigned char> pixels(160 * 160 * 3, 0x80);
        const std::string upload = upload_to_rh(encode_png({pixels.data(), 160, 160, 3}), "me.png", key);
        return create_rh_task(upload, {}, key).net_wss_url;
    }
    // Runs a listener to its end on this thread.
    void listen(const std::string& url, RealtimeLimits limits = test_limits()) {
        run_realtime_listener(TASK, url, access, limits);
    }
    static RealtimeLimits test_limits() {
        RealtimeLimits limits;
        limits.timeout = std::chrono::milliseconds(300);
        limits.max_reconnects = 0;  // one connection, to see how it ends
        return limits;
    }
    Stored stored() {
        std::lock_guard lock(mutex);
        return stored_;
    }
    // The reason of the last stop line in the log.
    std::string stop_reason() {
        const std::string log = read_file_bytes(storage_paths().log_file);
        const std::string line = "Realtime progress listener stopped for task " + TASK + ": ";
        const std::size_t at = log.rfind(line);
        if (at == std::string::npos) return "<no stop line>";
        return log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    }
    static sim::RealtimeFrame text(const std::string& payload, int repeat = 1) {
        return {sim::RealtimeFrameKind::text, payload, repeat, {}};
    }

    int tasks = 0;
    std::mutex mutex;
    Stored stored_;
    bool active = true;  // guarded by mutex
    RealtimeTaskAccess access{[this] {
                                  std::lock_guard lock(mutex);
                                  return active;
                              },
                              [this](const RealtimeProgress& progress) {
                                  std::lock_guard lock(mutex);
                                  if (active) stored_.emplace_back(progress.percent, progress.node_name);
                                  return active;
                              }};
};

TEST_F(RealtimeListener, StoresEveryMessageOfARunUntilItEnds) {
    listen(create_cloud_task());
    // The simulator's ComfyUI-style run, node ids as sent (no titles given here).
    EXPECT_EQ(stored(), (Stored{{0, ""}, {0, "35"}, {0, "45"}, {25, "45"}, {100, "45"}, {100, "9"}, {100, ""}}));
    EXPECT_EQ(stop_reason(), "run finished");
    EXPECT_EQ(simulator.realtime_channel().connections(), 1u);
    // Nothing was sent to the channel, and the connection is closed.
    EXPECT_TRUE(testing::eventually([&] { return simulator.realtime_channel().open_connections() == 0; }));
    EXPECT_EQ(simulator.breaches(), std::vector<std::string>{});
}

TEST_F(RealtimeListener, IgnoresWhatIsNotAProgressMessage) {
    sim::RealtimeScript script;
    script.frames = {text("not json {"),
                     {sim::RealtimeFrameKind::binary, R"({"percent": 11})", 1, {}},
                     text(R"({"status": "running"})"),
                     text(R"({"completed_nodes": 0, "total_nodes": 4})"),
                     text("[50]"),
                     sim::deep_json_frame(100),
                     {sim::RealtimeFrameKind::ping, "hello", 1, {}},
                     sim::deep_json_frame(10),
                     text(R"({"percent": "70%", "node_name": "  face  "})")};
    script.end = sim::RealtimeEnd::close;
    simulator.set_realtime_script(script);
    listen(create_cloud_task());
    EXPECT_EQ(stored(), (Stored{{50, ""}, {70, "face"}}));
}

TEST_F(RealtimeListener, EndsOnEveryFailureOfTheChannel) {
    struct Case {
        std::string name;
        sim::RealtimeScript script;
        std::string reason_part;
    };
    const sim::RealtimeFrame good = text(R"({"percent": 30})");
    const sim::RealtimeFrame after = text(R"({"percent": 40})");
    const std::vector<Case> cases = {
        {"close", {{good}, sim::RealtimeEnd::close, false}, "closed"},
        {"drop", {{good}, sim::RealtimeEnd::drop, false}, ""},
        {"refused handshake", {{good}, sim::RealtimeEnd::close, true}, "declined"},
        {"oversized",
         {{good, sim::oversized_frame(MAX_REALTIME_MESSAGE_BYTES + 1), after}, sim::RealtimeEnd::close, false},
         "message larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        simulator.set_realtime_script(c.script);
        {
            std::lock_guard lock(mutex);
            stored_.clear();
        }
        listen(create_cloud_task());
        const Stored expected = c.script.refuse_handshake ? Stored{} : Stored{{30, ""}};
        EXPECT_EQ(stored(), expected) << c.name;
        EXPECT_THAT(stop_reason(), HasSubstr(c.reason_part)) << c.name;
    }
    // The oversized message was refused while it arrived, not read whole.
    EXPECT_THAT(stop_reason(), Not(HasSubstr("timeout")));
}

// A dropped or silent channel is listened to again while the task is active,
// a bounded number of times.
TEST_F(RealtimeListener, ConnectsAgainAfterADropOrSilenceABoundedNumberOfTimes) {
    for (const sim::RealtimeEnd end : {sim::RealtimeEnd::drop, sim::RealtimeEnd::stay_open}) {
        simulator.set_realtime_script({{text(R"({"percent": 30})")}, end, false});
        {
            std::lock_guard lock(mutex);
            stored_.clear();
        }
        const std::size_t before = simulator.realtime_channel().connections();
        RealtimeLimits limits = test_limits();
        limits.max_reconnects = 2;
        limits.reconnect_backoff = std::chrono::milliseconds(10);
        listen(create_cloud_task(), limits);
        EXPECT_EQ(simulator.realtime_channel().connections() - before, 3u);
        EXPECT_EQ(stored(), (Stored{{30, ""}}));  // the channel says nothing twice
    }
}

TEST_F(RealtimeListener, StopsAtItsFrameLimits) {
    struct Case {
        std::string name;
        sim::RealtimeFrame flood;
        RealtimeLimits limits;
        std::string reason;
    };
    RealtimeLimits few = test_limits();
    few.max_frames = 5;
    RealtimeLimits slow = test_limits();
    slow.max_frames_per_second = 20;
    RealtimeLimits small = test_limits();
    small.max_message_bytes = 1000;
    const std::vector<Case> cases = {
        {"count", text(R"({"percent": 5})", 50), few, "more than 5 frames"},
        {"rate", text(R"({"percent": 5})", 500), slow, "more than 20 frames in a second"},
        {"pings", {sim::RealtimeFrameKind::ping, "x", 500, {}}, slow, "more than 20 frames in a second"},
        {"size", sim::oversized_frame(1001), small, "message larger than 1000 bytes"},
    };
    for (const Case& c : cases) {
        simulator.set_realtime_script({{c.flood}, sim::RealtimeEnd::stay_open, false});
        {
            std::lock_guard lock(mutex);
            stored_.clear();
        }
        listen(create_cloud_task(), c.limits);
        EXPECT_THAT(stop_reason(), HasSubstr(c.reason)) << c.name;
        EXPECT_LE(stored().size(), 20u) << c.name;
    }
}

TEST_F(RealtimeListener, StopsWhenTheTaskIsNoLongerActive) {
    sim::RealtimeScript script;
    script.frames = {text(R"({"percent": 30})"),
                     {sim::RealtimeFrameKind::text, R"({"percent": 60})", 1, std::chrono::milliseconds(100)}};
    simulator.set_realtime_script(script);
    access.store_if_active = [this](const RealtimeProgress& progress) {
        std::lock_guard lock(mutex);
        stored_.emplace_back(progress.percent, progress.node_name);
        active = false;  // the task ended right after this store
        return true;
    };
    listen(create_cloud_task());
    EXPECT_EQ(stored(), (Stored{{30, ""}}));
    EXPECT_EQ(stop_reason(), "task finished");
}

TEST_F(RealtimeListener, NeverConnectsToARefusedAddress) {
    testing::ScopedOutboundPolicy intranet{testing::test_outbound_policy(
        {{sim::API_HOST, loopback()}, {sim::PRIVATE_HOST, {*parse_ip_address("10.0.0.1")}}}, simulator.ca_file())};
    const std::string url = create_cloud_task();
    const std::string path = url.substr(url.find("/ws/"));
    const std::string port = ":" + std::to_string(simulator.realtime_port());
    for (const std::string& refused :
         {"wss://" + std::string(sim::PRIVATE_HOST) + port + path,
          "https://" + std::string(sim::API_HOST) + port + path, "wss://unknown.runninghub.test" + port + path}) {
        listen(refused);
        EXPECT_NE(stop_reason(), "<no stop line>") << refused;
    }
    EXPECT_EQ(stop_reason(), "图片地址无法解析");
    EXPECT_EQ(simulator.realtime_channel().connections(), 0u);
    EXPECT_TRUE(stored().empty());
}

// A listener started for a task in the store fills its record and ends when stopped.
TEST_F(RealtimeListener, FillsTheTaskRecordUntilStopped) {
    clear_tasks_for_tests();
    TaskRecord record;
    record.task_id = TASK;
    record.state = STATE_PROCESSING;
    record.api_key = KEY;  // the key the workflow's titles are fetched with
    {
        std::lock_guard lock(task_store_lock());
        task_records()[TASK] = record;
    }
    RealtimeLimits limits;  // the real 8 s: only the stop ends it quickly
    set_realtime_limits_for_tests(limits);
    sim::RealtimeScript unfinished;
    unfinished.frames.pop_back();  // a run still going: no execution_success yet
    simulator.set_realtime_script(unfinished);
    start_realtime_listener(TASK, create_cloud_task());
    // Nodes named by their titles in the workflow's JSON.
    ASSERT_TRUE(testing::eventually([] { return copy_task(TASK)->current_node == "保存图像"; }));
    EXPECT_EQ(copy_task(TASK)->realtime_progress, ordered_json({{"percent", 100}, {"node_name", "保存图像"}}));
    EXPECT_EQ(running_realtime_listeners(), 1u);
    stop_realtime_listener(TASK);
    EXPECT_TRUE(testing::eventually([] { return running_realtime_listeners() == 0; }, std::chrono::seconds(4)));
    EXPECT_EQ(stop_reason(), "stopped");
    set_realtime_limits_for_tests(std::nullopt);
    clear_tasks_for_tests();
}

TEST(RealtimeTaskStore, StoresOnlyWhileTheTaskIsActive) {
    clear_tasks_for_tests();
    TaskRecord record;
    record.task_id = TASK;
    record.current_node = "before";
    {
        std::lock_guard lock(task_store_lock());
        task_records()[TASK] = record;
    }
    EXPECT_TRUE(task_still_active(TASK));
    EXPECT_TRUE(store_realtime_progress_if_active(TASK, {42, ""}));
    EXPECT_EQ(copy_task(TASK)->current_node, "before");
    EXPECT_TRUE(store_realtime_progress_if_active(TASK, {43, "upscale"}));
    EXPECT_EQ(copy_task(TASK)->current_node, "upscale");
    EXPECT_EQ(copy_task(TASK)->realtime_progress, ordered_json({{"percent", 43}, {"node_name", "upscale"}}));
    {
        std::lock_guard lock(task_store_lock());
        task_records()[TASK].state = STATE_CANCELLED;
    }
    EXPECT_FALSE(task_still_active(TASK));
    EXPECT_FALSE(store_realtime_progress_if_active(TASK, {99, "late"}));
    EXPECT_EQ(copy_task(TASK)->realtime_progress["percent"], 43);
    clear_tasks_for_tests();
    EXPECT_FALSE(task_still_active(TASK));
    EXPECT_FALSE(store_realtime_progress_if_active(TASK, {1, ""}));
}

}  // namespace
}  // namespace fotaro::generation
