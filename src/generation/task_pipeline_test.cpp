#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/image_check.h"
#include "core/image_output.h"
#include "core/png_writer.h"
#include "core/result_cache.h"
#include "core/sealed_values.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/history.h"
#include "generation/realtime_listener.h"
#include "generation/rh_openapi.h"
#include "generation/task_journal.h"
#include "generation/task_routes.h"
#include "generation/task_store.h"
#include "generation/task_timing.h"
#include "generation/task_worker.h"
#include "runninghub_sim.h"
#include "support/local_https_server.h"
#include "support/phone_photos.h"
#include "support/running_frame.h"
#include "support/simulator_route_test.h"
#include "support/waiting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;
namespace sim = runninghub_sim;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string KEY = "sk-pipeline-key-0000001";
const std::string CREATE = "/task/openapi/create";
const std::string UPLOAD = "/openapi/v2/media/upload/binary";
const std::string CANCEL = "/task/openapi/cancel";

std::string png_photo(int side = 160) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 3, 0x80);
    return encode_png({pixels.data(), side, side, 3});
}

// Task time that only moves when a worker sleeps. Each sleep is noted with the
// state of every task at that moment, read through the task-store lock, so a
// sleep taken while that lock is held would deadlock the test.
class FakeTiming {
public:
    TaskTiming timing() {
        return {[this] {
                    std::lock_guard lock(mutex_);
                    return now_;
                },
                [this](double seconds) {
                    std::set<std::string> states;
                    {
                        std::lock_guard store(task_store_lock());
                        for (const auto& [id, record] : task_records()) states.insert(record.state);
                    }
                    std::lock_guard lock(mutex_);
                    sleeps_.push_back(seconds);
                    states_.insert(states.begin(), states.end());
                    now_ += seconds;
                }};
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::set<std::string> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;
    double now_ = 1000;
    std::vector<double> sleeps_;
    std::set<std::string> states_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The task routes on loopback against the RunningHub simulator, with task time faked.
class TaskPipeline : public SimulatorRouteTest {
protected:
    TaskPipeline() : SimulatorRouteTest(KEY) {}
    // Photos in other formats are made with libvips.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_generation_tests"), 0); }
    void SetUp() override {
        SimulatorRouteTest::SetUp();
        clear_tasks_for_tests();
        add_api_key(KEY);
        set_task_timing_for_tests(fake.timing());
        RealtimeLimits limits;
        limits.timeout = std::chrono::milliseconds(300);
        limits.max_reconnects = 0;
        set_realtime_limits_for_tests(limits);
    }
    void TearDown() override {
        // Workers must be done before their home goes away.
        EXPECT_TRUE(testing::eventually([] {
            std::lock_guard lock(task_store_lock());
            return std::all_of(task_records().begin(), task_records().end(),
                               [](const auto& item) { return is_final_state(item.second.state); });
        }));
        EXPECT_EQ(simulator.breaches(), std::vector<std::string>{});
        // Every listener ends with its task.
        EXPECT_TRUE(testing::eventually([] { return running_realtime_listeners() == 0; }));
        set_realtime_limits_for_tests(std::nullopt);
        // A worker still cleans up after its task's final state.
        EXPECT_TRUE(testing::eventually([] { return running_task_workers() == 0; }));
        set_task_timing_for_tests(std::nullopt);
        clear_tasks_for_tests();
        SimulatorRouteTest::TearDown();
    }
    httplib::Result post_submit(const Fields& fields = {}, const std::string& file_name = "me.png",
                                const std::string& content = png_photo()) {
        httplib::MultipartFormDataItems items;
        if (!file_name.empty() || !content.empty()) items.push_back({"file", content, file_name, "image/png"});
        for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
        return frame.client().Post("/api/submit", items);
    }
    std::string submit(const Fields& fields = {}, const std::string& file_name = "me.png") {
        auto answer = post_submit(fields, file_name);
        EXPECT_EQ(answer->status, 200) << answer->body;
        return testing::body_of(answer).value("taskId", "");
    }
    json status(const std::string& task_id) { return testing::body_of(frame.client().Get("/api/status/" + task_id)); }
    json final_status(const std::string& task_id) {
        json last;
        EXPECT_TRUE(testing::eventually([&] {
            last = status(task_id);
            return is_final_state(last.value("state", ""));
        })) << last.dump();
        return last;
    }
    json cancel(const std::string& task_id, int expected_status = 200) {
        auto answer = frame.client().Post("/api/cancel/" + task_id);
        EXPECT_EQ(answer->status, expected_status) << answer->body;
        return testing::body_of(answer);
    }
    static bool uploads_empty() { return fs::is_empty(storage_paths().upload_dir); }

    testing::RunningFrame frame{register_task_routes};
    FakeTiming fake;
};

TEST_F(TaskPipeline, RunsATaskToItsCachedResultsAndHistory) {
    sim::TaskScript script;
    script.images = 2;
    simulator.set_script(script);
    auto answer = post_submit({{"bg_mode", "center"}, {"refine", "TRUE"}}, "C:\\photos\\证件照.原图.jpeg");
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json submitted = testing::body_of(answer);
    const std::string id = submitted["taskId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(submitted["task_id"], id);
    EXPECT_EQ(submitted["state"], "PENDING");
    EXPECT_EQ(submitted["instanceType"], "PLUS");

    const json done = final_status(id);
    EXPECT_EQ(done["state"], "SUCCESS");
    EXPECT_EQ(done["percent"], 100);
    EXPECT_EQ(done["progress_text"], "生成完成");
    EXPECT_EQ(done["status_label"], "完成");
    EXPECT_EQ(done["consume_coins"], "12");
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(done["params"]["bg_mode"], "center");
    EXPECT_EQ(done["params"]["refine"], true);
    EXPECT_EQ(done["params"]["resolution"], "720");
    EXPECT_EQ(done["params"]["dpi"], 300);
    // The worker passed through the cloud's states while it polled.
    EXPECT_TRUE(fake.states().count("QUEUED"));
    EXPECT_TRUE(fake.states().count("PROCESSING"));

    ASSERT_EQ(done["results"].size(), 2u);
    ASSERT_EQ(done["result_urls"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path cached = done["result_urls"][i].get<std::string>();
        EXPECT_EQ(cached.parent_path(), storage_paths().cache_dir);
        EXPECT_TRUE(std::regex_match(cached.filename().string(), std::regex("[0-9a-f]{32}\\.png")));
        EXPECT_NO_THROW(validate_image_bytes(read_file_bytes(cached), MAX_RESULT_BYTES));
        EXPECT_EQ(done["results"][i]["url"], "/api/result-image/" + cached.filename().string());
        EXPECT_EQ(done["results"][i]["downloadUrl"], "/api/download/" + cached.filename().string());
    }

    const json history = get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(history[0]["result_urls"], done["result_urls"]);
    EXPECT_EQ(history[0]["params"], done["params"]);

    // The photo went to RunningHub under its stored name and is gone now.
    std::vector<std::string> sent;
    for (const auto& request : simulator.requests()) {
        if (request.path == UPLOAD) sent = request.file_names;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::regex_match(sent[0], std::regex("[0-9a-f]{32}_证件照\\.原图\\.png"))) << sent[0];
    EXPECT_TRUE(uploads_empty());
    EXPECT_EQ(simulator.request_count(CREATE), 1u);
}

TEST_F(TaskPipeline, RealtimeProgressOutranksPolledProgress) {
    sim::TaskScript script;
    script.steps = {{"QUEUED", 1, {}}, {"RUNNING", 150, {}}, {"SUCCESS", 1, {}}};
    simulator.set_script(script);
    sim::Shapes shapes;
    shapes.percent = sim::PercentShape::fraction;  // the polled answer says 45 %
    simulator.set_shapes(shapes);
    simulator.set_realtime_script({sim::legacy_realtime_frames(), sim::RealtimeEnd::stay_open, false});
    const std::string id = submit();
    // The channel's last message: 6 of 10 nodes done and half of the seventh.
    json running;
    ASSERT_TRUE(testing::eventually([&] {
        running = status(id);
        return running["percent"] == 65 || is_final_state(running.value("state", ""));
    }));
    EXPECT_EQ(running["state"], "PROCESSING");
    EXPECT_EQ(running["current_node"], "upscale");
    EXPECT_EQ(running["progress_text"], "处理中 65% · upscale");
    EXPECT_EQ(running["realtime_progress"], json({{"percent", 65}, {"node_name", "upscale"}}));
    const json done = final_status(id);
    EXPECT_EQ(done["state"], "SUCCESS");
    EXPECT_EQ(done["percent"], 100);
    EXPECT_EQ(done["realtime_progress"], json({{"percent", 65}, {"node_name", "upscale"}}));
    EXPECT_EQ(simulator.realtime_channel().connections(), 1u);
    // The listener went with the task.
    EXPECT_TRUE(testing::eventually([] { return running_realtime_listeners() == 0; }, std::chrono::seconds(2)));
    EXPECT_TRUE(testing::eventually([&] { return simulator.realtime_channel().open_connections() == 0; }));
}

TEST_F(TaskPipeline, ATaskWithoutItsRealtimeChannelFallsBackToPolling) {
    sim::RealtimeScript refused;
    refused.refuse_handshake = true;
    simulator.set_realtime_script(refused);
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "SUCCESS");
    EXPECT_EQ(done["realtime_progress"], nullptr);
    EXPECT_EQ(simulator.realtime_channel().connections(), 0u);
}

TEST_F(TaskPipeline, RedirectedResultsAreCachedAndAHopInsideStaysRemote) {
    testing::ScopedOutboundPolicy intranet{
        testing::test_outbound_policy({{sim::API_HOST, loopback()},
                                       {sim::IMAGE_HOST, loopback()},
                                       {sim::PRIVATE_HOST, {*parse_ip_address("10.0.0.1")}}},
                                      simulator.ca_file())};
    sim::TaskScript script;
    script.images = 2;
    simulator.set_script(script);
    simulator.add_fault({sim::Endpoint::image, sim::FaultKind::redirect, "", 2, "relative", {}, 1});
    simulator.add_fault({sim::Endpoint::image, sim::FaultKind::private_hop, "", 0, "", {}, 1});
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "SUCCESS");
    ASSERT_EQ(done["result_urls"].size(), 2u);
    EXPECT_THAT(done["results"][0]["url"].get<std::string>(), StartsWith("/api/result-image/"));
    EXPECT_THAT(done["result_urls"][1].get<std::string>(), StartsWith(std::string("https://") + sim::IMAGE_HOST));
}

TEST_F(TaskPipeline, TwoTasksWithTwoKeysRunAtOnce) {
    const std::string other = "sk-pipeline-key-0000002";
    simulator.add_account(other, "100");
    const std::string first = submit();
    select_api_key(add_api_key(other)["id"].get<std::string>());
    const std::string second = submit();
    EXPECT_EQ(final_status(first)["state"], "SUCCESS");
    EXPECT_EQ(final_status(second)["state"], "SUCCESS");
    std::multiset<std::string> keys;
    for (const auto& request : simulator.requests()) {
        if (request.path == CREATE) keys.insert(json::parse(request.body)["apiKey"].get<std::string>());
    }
    EXPECT_EQ(keys, (std::multiset<std::string>{KEY, other}));
}

TEST_F(TaskPipeline, ACreateHeldPastItsTimeOutIsNeverSentAgain) {
    set_rh_timeout_for_tests(std::chrono::milliseconds(300));
    simulator.add_fault({sim::Endpoint::create, sim::FaultKind::hold, "", 200, "", std::chrono::milliseconds(1500), 1});
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "FAILED");
    EXPECT_THAT(done["error"].get<std::string>(), StartsWith(MESSAGE_CREATE_AMBIGUOUS));
    EXPECT_EQ(simulator.request_count(CREATE), 1u);
    EXPECT_TRUE(uploads_empty());
}

TEST_F(TaskPipeline, AFailingUploadIsTriedThreeTimesWithGrowingPauses) {
    simulator.add_fault({sim::Endpoint::upload, sim::FaultKind::http_status, "", 500, "FAULT", {}, 3});
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "FAILED");
    EXPECT_EQ(done["retry_count"], 2);
    EXPECT_EQ(done["max_retries"], 3);
    EXPECT_FALSE(done["error"].get<std::string>().empty());
    EXPECT_EQ(simulator.request_count(UPLOAD), 3u);
    EXPECT_EQ(simulator.request_count(CREATE), 0u);
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{2, 4}));
    EXPECT_TRUE(uploads_empty());
}

TEST_F(TaskPipeline, RefusalsAndCloudFailuresEndAtOnceWithTheirTexts) {
    struct Case {
        sim::TaskScript script;
        std::optional<sim::Fault> fault;
        std::string error_part;
    };
    sim::TaskScript failing;
    failing.steps = {{"RUNNING", 1, {}}, {"FAILED", 1, {}}};
    failing.node_report = true;
    const std::vector<Case> cases = {
        {{},
         sim::Fault{sim::Endpoint::create, sim::FaultKind::code, "", 433, "VALIDATE_PROMPT_FAILED", {}, 1},
         "工作流校验失败，请检查工作流设置中的节点映射 (RunningHub code=433)"},
        {{},
         sim::Fault{sim::Endpoint::create, sim::FaultKind::code, "", 999, "SOMETHING_NEW", {}, 1},
         "RunningHub 创建任务失败 (code=999): SOMETHING_NEW"},
        // A refused key is not worth a retry, and its text says what to do.
        {{},
         sim::Fault{sim::Endpoint::upload, sim::FaultKind::code, "", 802, "APIKEY_UNAUTHORIZED", {}, 1},
         "API Key 无效或已停用，请在密钥管理中检查 (RunningHub code=802)"},
        {failing, std::nullopt, "no face found"},
    };
    for (const Case& c : cases) {
        simulator.set_script(c.script);
        if (c.fault) simulator.add_fault(*c.fault);
        const std::size_t uploads_before = simulator.request_count(UPLOAD);
        const json done = final_status(submit());
        EXPECT_EQ(done["state"], "FAILED") << c.error_part;
        EXPECT_THAT(done["error"].get<std::string>(), HasSubstr(c.error_part));
        EXPECT_EQ(simulator.request_count(UPLOAD), uploads_before + 1) << "never retried: " << c.error_part;
        EXPECT_TRUE(uploads_empty());
    }
}

TEST_F(TaskPipeline, ASuccessWithoutResultAddressesIsPolledFifteenTimes) {
    sim::TaskScript script;
    script.steps = {{"SUCCESS", 1, {}}};
    script.images = 0;
    simulator.set_script(script);
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "FAILED");
    EXPECT_EQ(done["error"], MESSAGE_NO_RESULT_ADDRESS);
    EXPECT_EQ(done["percent"], 98);
    EXPECT_EQ(fake.sleeps(), std::vector<double>(14, 2.0));
    EXPECT_TRUE(fake.states().count("FINALIZING"));
}

TEST_F(TaskPipeline, FailedQueriesBackOffToFiveSeconds) {
    simulator.add_fault({sim::Endpoint::status, sim::FaultKind::http_status, "", 500, "FAULT", {}, 5});
    EXPECT_EQ(final_status(submit())["state"], "SUCCESS");
    const std::vector<double> sleeps = fake.sleeps();
    ASSERT_GE(sleeps.size(), 5u);
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 5), (std::vector<double>{2, 3, 4.5, 5, 5}));
}

TEST_F(TaskPipeline, ATaskQueuedForeverTimesOutThreeTimesOnOneCloudTask) {
    sim::TaskScript script;
    script.steps = {{"QUEUED", 1, {}}};
    simulator.set_script(script);
    const std::string id = submit();
    const json done = final_status(id);
    EXPECT_EQ(done["state"], "FAILED");
    EXPECT_EQ(done["error"], "Task " + id + " timed out");
    EXPECT_EQ(done["retry_count"], 2);
    EXPECT_EQ(simulator.request_count(UPLOAD), 1u);
    EXPECT_EQ(simulator.request_count(CREATE), 1u);
    EXPECT_TRUE(fake.states().count("RETRYING"));
    EXPECT_TRUE(uploads_empty());
}

TEST_F(TaskPipeline, CancelsAPendingTaskOnceAndThenAnswersNotFound) {
    TaskRecord record;
    record.task_id = "0123456789abcdef0123456789abcdef";
    {
        std::lock_guard lock(task_store_lock());
        task_records()[record.task_id] = record;
    }
    const json cancelled = cancel(record.task_id);
    EXPECT_EQ(cancelled["success"], true);
    EXPECT_EQ(cancelled["message"], "任务已取消，尚未创建云端任务");
    EXPECT_EQ(cancelled["cloud_cancelled"], false);
    EXPECT_EQ(status(record.task_id)["state"], "CANCELLED");
    const json again = cancel(record.task_id, 404);
    EXPECT_EQ(again, json({{"success", false}, {"message", "任务不存在或已完成"}}));
    EXPECT_EQ(cancel("nope", 404)["message"], "任务不存在或已完成");
    auto unknown = frame.client().Get("/api/status/nope");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(testing::body_of(unknown), json({{"error", "Task not found"}}));
}

TEST_F(TaskPipeline, CancelsARunningTaskHereAndAtRunningHub) {
    struct Case {
        std::optional<sim::Fault> cancel_fault;
        std::string message;
        bool cloud_cancelled;
    };
    sim::TaskScript script;
    script.steps = {{"RUNNING", 1, {}}};
    simulator.set_script(script);
    const std::vector<Case> cases = {
        {std::nullopt, "任务已取消，云端任务已停止", true},
        {sim::Fault{sim::Endpoint::cancel, sim::FaultKind::http_status, "", 500, "FAULT", {}, 1},
         "本地已取消；云端取消失败，请稍后检查 RunningHub", false},
    };
    for (const Case& c : cases) {
        if (c.cancel_fault) simulator.add_fault(*c.cancel_fault);
        const std::string id = submit();
        ASSERT_TRUE(testing::eventually([&] { return status(id)["state"] == "PROCESSING"; }));
        const json answer = cancel(id);
        EXPECT_EQ(answer["message"], c.message);
        EXPECT_EQ(answer["cloud_cancelled"], c.cloud_cancelled);
        EXPECT_EQ(answer["cloud_error"].get<std::string>().empty(), c.cloud_cancelled);
        const json done = status(id);
        EXPECT_EQ(done["state"], "CANCELLED");
        if (!c.cloud_cancelled) {
            EXPECT_THAT(done["error"].get<std::string>(), StartsWith("本地已取消，云端取消失败: "));
        }
        EXPECT_TRUE(testing::eventually(uploads_empty));
    }
}

TEST_F(TaskPipeline, ACancelDuringCreateStopsTheNewCloudTask) {
    simulator.add_fault({sim::Endpoint::create, sim::FaultKind::hold, "", 200, "", std::chrono::milliseconds(1000), 1});
    const std::string id = submit();
    // The create is recorded on arrival and answered a second later.
    ASSERT_TRUE(testing::eventually([&] { return simulator.request_count(CREATE) == 1; }));
    EXPECT_EQ(status(id)["state"], "QUEUED");
    EXPECT_EQ(cancel(id)["message"], "任务已取消，尚未创建云端任务");
    EXPECT_TRUE(testing::eventually([&] { return simulator.request_count(CANCEL) == 1; }));
    EXPECT_TRUE(testing::eventually(uploads_empty));
    EXPECT_EQ(status(id)["state"], "CANCELLED");
    EXPECT_EQ(simulator.request_count("/task/openapi/status"), 0u);
}

TEST_F(TaskPipeline, AResultThatCannotBeCachedStaysRemote) {
    sim::TaskScript script;
    script.images = 2;
    simulator.set_script(script);
    simulator.add_fault({sim::Endpoint::image, sim::FaultKind::http_status, "", 404, "", {}, 1});
    const json done = final_status(submit());
    EXPECT_EQ(done["state"], "SUCCESS");
    ASSERT_EQ(done["result_urls"].size(), 2u);
    const std::string remote = done["result_urls"][0];
    EXPECT_THAT(remote, StartsWith(std::string("https://") + sim::IMAGE_HOST));
    EXPECT_EQ(done["results"][0], json({{"url", remote}, {"downloadUrl", remote}}));
    EXPECT_THAT(done["results"][1]["url"].get<std::string>(), StartsWith("/api/result-image/"));
    EXPECT_FALSE(fs::exists(cached_result_path(remote)));
}

TEST_F(TaskPipeline, ACancelWhileResultsAreFetchedEndsInSuccess) {
    simulator.add_fault({sim::Endpoint::image, sim::FaultKind::hold, "", 200, "", std::chrono::milliseconds(1000), 1});
    const std::string id = submit();
    ASSERT_TRUE(testing::eventually([&] { return status(id)["percent"] == 99; }));
    EXPECT_EQ(status(id)["state"], "FINALIZING");
    const json answer = cancel(id);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["message"], MESSAGE_CANCEL_TOO_LATE);
    EXPECT_TRUE(testing::eventually([&] { return status(id)["state"] == "SUCCESS"; }));
    EXPECT_EQ(get_history().size(), 1u);
    EXPECT_TRUE(uploads_empty());
}

// The cloud finished (and charged) before the cancel reached it: the result is kept.
TEST_F(TaskPipeline, ACancelThatMeetsAFinishedCloudTaskKeepsTheResult) {
    sim::TaskScript script;
    script.steps = {{"RUNNING", 0, std::chrono::hours(1)}, {"SUCCESS", 1, {}}};
    simulator.set_script(script);
    const std::string id = submit();
    ASSERT_TRUE(testing::eventually([&] { return status(id)["state"] == "PROCESSING"; }));
    // Every state query now waits a little, and meanwhile the cloud task ends.
    simulator.add_fault({sim::Endpoint::status, sim::FaultKind::hold, "", 200, "", std::chrono::milliseconds(300), -1});
    simulator.advance_time(std::chrono::hours(2));
    const json answer = cancel(id);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["message"], MESSAGE_CANCEL_TOO_LATE);
    const json done = final_status(id);
    simulator.clear_faults();
    EXPECT_EQ(done["state"], "SUCCESS");
    EXPECT_EQ(done["result_urls"].size(), 1u);
    EXPECT_EQ(get_history().size(), 1u);
}

// 415 and 421 mean no free place in the cloud now: the task waits here and
// creates again with the same upload, up to ten minutes.
TEST_F(TaskPipeline, ACloudWithoutAFreePlaceIsWaitedForWithoutUploadingAgain) {
    struct Case {
        int code;
        int refusals;
        std::string state;
    };
    const std::vector<Case> cases = {{421, 3, "SUCCESS"}, {415, 2, "SUCCESS"}, {421, 100, "FAILED"}};
    for (const Case& c : cases) {
        const std::size_t uploads = simulator.request_count(UPLOAD);
        const std::size_t creates = simulator.request_count(CREATE);
        const std::size_t sleeps = fake.sleeps().size();
        simulator.add_fault({sim::Endpoint::create, sim::FaultKind::code, "", c.code, "MAXED", {}, c.refusals});
        const json done = final_status(submit());
        simulator.clear_faults();
        EXPECT_EQ(done["state"], c.state) << c.code << " " << done.dump();
        EXPECT_EQ(simulator.request_count(UPLOAD), uploads + 1) << c.code;
        EXPECT_TRUE(fake.states().count("QUEUED"));
        const std::vector<double> all = fake.sleeps();
        const std::vector<double> waits(all.begin() + static_cast<long>(sleeps), all.end());
        if (c.state == "SUCCESS") {
            EXPECT_EQ(simulator.request_count(CREATE), creates + c.refusals + 1) << c.code;
            const std::vector<double> doubling = {5, 10, 20};
            ASSERT_GE(waits.size(), static_cast<std::size_t>(c.refusals));
            EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + c.refusals),
                      std::vector<double>(doubling.begin(), doubling.begin() + c.refusals));
        } else {
            // Waited no longer than ten minutes in all, then failed with the queue text.
            double waited = 0;
            for (std::size_t i = 0; i + 1 < simulator.request_count(CREATE) - creates && i < waits.size(); ++i)
                waited += waits[i];
            EXPECT_LE(waited, CLOUD_QUEUE_WAIT_SECONDS);
            EXPECT_THAT(done["error"].get<std::string>(), HasSubstr("队列已满"));
        }
    }
}

// An answer dripping a byte at a time is abandoned at its deadline: a create
// then counts as of unknown outcome (never sent again), a state query is asked again.
TEST_F(TaskPipeline, ADrippingAnswerIsAbandonedAtItsDeadline) {
    set_rh_timeout_for_tests(std::chrono::milliseconds(400));
    struct Case {
        sim::Endpoint endpoint;
        std::string state;
    };
    // The abandoned create made a cloud task that stays unfinished: it comes last.
    for (const Case& c : {Case{sim::Endpoint::status, "SUCCESS"}, Case{sim::Endpoint::create, "FAILED"}}) {
        const std::size_t queries = simulator.request_count("/task/openapi/status");
        simulator.add_fault({c.endpoint, sim::FaultKind::drip, "", 200, "", std::chrono::milliseconds(150), 1});
        const json done = final_status(submit());
        EXPECT_EQ(done["state"], c.state) << done.dump();
        if (c.endpoint == sim::Endpoint::create) {
            EXPECT_THAT(done["error"].get<std::string>(), StartsWith(MESSAGE_CREATE_AMBIGUOUS));
            EXPECT_THAT(done["error"].get<std::string>(), HasSubstr("deadline"));
            EXPECT_EQ(simulator.request_count(CREATE), 2u);
        } else {
            EXPECT_GE(simulator.request_count("/task/openapi/status"), queries + 2);
        }
    }
    set_rh_timeout_for_tests(std::nullopt);
}

// A queued task's channel says nothing for a while; the listener connects again
// and reaches the node names (by their workflow titles) and percents.
TEST_F(TaskPipeline, TheRealtimeBarReachesNodeNamesAfterAQueuedSilence) {
    RealtimeLimits limits;
    limits.timeout = std::chrono::milliseconds(300);
    limits.max_reconnects = 50;
    limits.reconnect_backoff = std::chrono::milliseconds(20);
    set_realtime_limits_for_tests(limits);
    sim::TaskScript script;
    script.steps = {{"QUEUED", 0, std::chrono::hours(1)}, {"RUNNING", 0, std::chrono::hours(1)}, {"SUCCESS", 1, {}}};
    simulator.set_script(script);
    simulator.set_realtime_script({{}, sim::RealtimeEnd::stay_open, false});  // silence while queued
    const std::string id = submit();
    ASSERT_TRUE(testing::eventually([&] { return simulator.realtime_channel().connections() >= 2; }));
    EXPECT_EQ(status(id)["state"], "QUEUED");
    sim::RealtimeScript run;
    run.frames.resize(5);  // up to the sampler's first steps: 25 % of node 45
    simulator.set_realtime_script(run);
    simulator.advance_time(std::chrono::minutes(61));
    json running;
    ASSERT_TRUE(testing::eventually([&] {
        running = status(id);
        return running["current_node"] == "采样器" && running["realtime_progress"]["percent"] == 25;
    })) << running.dump();
    simulator.advance_time(std::chrono::minutes(61));
    EXPECT_EQ(final_status(id)["state"], "SUCCESS");
}

// The program stops while the cloud task runs; at the next start the journal
// brings the task back and it ends in SUCCESS with its history entry.
TEST_F(TaskPipeline, ATaskCutOffByARestartIsFetchedFromTheJournal) {
    sim::TaskScript script;
    script.steps = {{"RUNNING", 0, std::chrono::hours(1)}, {"SUCCESS", 1, {}}};
    simulator.set_script(script);
    const std::string id = submit({{"bg_color", "#CC0000"}});
    ASSERT_TRUE(testing::eventually([&] { return status(id)["state"] == "PROCESSING"; }));
    ASSERT_EQ(journaled_tasks().size(), 1u);
    const JournalEntry entry = journaled_tasks()[0];
    EXPECT_EQ(entry.task_id, id);
    EXPECT_FALSE(entry.key_id.empty());
    EXPECT_EQ(entry.params["bg_color"], "#CC0000");
    const std::string file = read_file_bytes(storage_paths().settings_dir / "task_journal.json");
    EXPECT_EQ(file.find(KEY), std::string::npos) << "the key is kept by its id only";
    // The run ends: its records vanish, its worker with them.
    clear_tasks_for_tests();
    ASSERT_TRUE(testing::eventually([] { return running_task_workers() == 0; }));
    EXPECT_EQ(journaled_tasks().size(), 1u);

    simulator.advance_time(std::chrono::hours(2));
    EXPECT_EQ(resume_journaled_tasks(), 1);
    const json done = final_status(id);
    EXPECT_EQ(done["state"], "SUCCESS") << done.dump();
    ASSERT_EQ(done["result_urls"].size(), 1u);
    EXPECT_TRUE(fs::exists(done["result_urls"][0].get<std::string>()));
    const json history = get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(history[0]["params"]["bg_color"], "#CC0000");
    EXPECT_TRUE(journaled_tasks().empty());
    EXPECT_EQ(simulator.request_count(CREATE), 1u);
}

TEST_F(TaskPipeline, SubmissionChecksRunInOrderWithTheirTexts) {
    struct Case {
        Fields fields;
        std::string file_name;
        std::string content;
        std::string error;  // empty: accepted
    };
    std::string not_image_message;
    try {
        validate_image_bytes("not an image", MAX_UPLOAD_BYTES);
    } catch (const InvalidImage& error) {
        not_image_message = error.what();
    }
    const std::string photo = png_photo();
    const std::vector<Case> cases = {
        {{{"consistency", "x"}}, "", "", MESSAGE_NEED_PHOTO},
        {{}, "", photo, MESSAGE_NEED_PHOTO},
        {{{"consistency", "x"}}, "a.png", "not an image", not_image_message},
        {{{"consistency", "0x1"}}, "a.png", photo, MESSAGE_BAD_NUMBER},
        {{{"face_ratio", "0.3abc"}}, "a.png", photo, MESSAGE_BAD_NUMBER},
        {{{"consistency", "1.01"}, {"face_ratio", "9"}}, "a.png", photo, MESSAGE_CONSISTENCY_RANGE},
        {{{"vertical_offset", "0.61"}, {"amount", "abc"}}, "a.png", photo, MESSAGE_FACE_RANGE},
        {{{"face_ratio", "0.19"}}, "a.png", photo, MESSAGE_FACE_RANGE},
        {{{"amount", "abc"}, {"dpi", "x"}}, "a.png", photo, MESSAGE_BAD_NUMBER},
        {{{"dpi", "300.0"}, {"instance_type", "plus"}}, "a.png", photo, MESSAGE_BAD_NUMBER},
        {{{"instance_type", "plus"}, {"amount", "2"}}, "a.png", photo, MESSAGE_INSTANCE_TYPE},
        {{{"amount", "1.5"}, {"resolution", "1000"}}, "a.png", photo, MESSAGE_AMOUNT_RANGE},
        {{{"resolution", "1000"}, {"dpi", "500"}}, "a.png", photo, MESSAGE_RESOLUTION},
        {{{"resolution", " 720"}}, "a.png", photo, MESSAGE_RESOLUTION},
        {{{"dpi", "500"}}, "a.png", photo, MESSAGE_DPI},
        {{{"consistency", " 1.0 "},
          {"face_ratio", "0.2"},
          {"vertical_offset", "+0.6"},
          {"amount", "1e-1"},
          {"resolution", "1080"},
          {"dpi", " 600"},
          {"instance_type", "Standard"}},
         "a.png",
         photo,
         ""},
        {{{"face_ratio", "0.5"}, {"consistency", "0"}, {"amount", ".0"}}, "a.png", photo, ""},
    };
    for (const Case& c : cases) {
        auto answer = post_submit(c.fields, c.file_name, c.content);
        if (c.error.empty()) {
            EXPECT_EQ(answer->status, 200) << answer->body;
            EXPECT_EQ(final_status(testing::body_of(answer)["taskId"])["state"], "SUCCESS");
        } else {
            EXPECT_EQ(answer->status, 400) << c.error;
            EXPECT_EQ(testing::body_of(answer), json({{"error", c.error}}));
        }
    }
}

TEST_F(TaskPipeline, APhotoIsStoredUnderTheFormatOfItsContent) {
    struct Case {
        std::string file_name;
        std::string content;
        std::string stored_pattern;
    };
    const std::string png = png_photo();
    const std::vector<Case> cases = {
        {"me.png", convert_image_bytes(png, "jpg"), "[0-9a-f]{32}_me\\.jpg"},
        {"C:\\photos\\证件照.原图.jpeg", png, "[0-9a-f]{32}_证件照\\.原图\\.png"},
        {"/tmp/a.b.webp", convert_image_bytes(png, "jpg"), "[0-9a-f]{32}_a\\.b\\.jpg"},
        // Phone and scanner formats are stored as the JPEG they were turned into.
        {"IMG_0001.HEIC", testing::encode_as(testing::plain_image(160, 160), testing::PhoneFormat::heic),
         "[0-9a-f]{32}_IMG_0001\\.jpg"},
        {"me.avif", testing::encode_as(testing::plain_image(160, 160), testing::PhoneFormat::avif),
         "[0-9a-f]{32}_me\\.jpg"},
        {"scan.png", testing::encode_as(testing::plain_image(160, 160), testing::PhoneFormat::tiff),
         "[0-9a-f]{32}_scan\\.jpg"},
    };
    for (const Case& c : cases) {
        auto answer = post_submit({}, c.file_name, c.content);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const std::string id = testing::body_of(answer)["taskId"];
        EXPECT_EQ(final_status(id)["state"], "SUCCESS");
        std::vector<std::string> sent;
        for (const auto& request : simulator.requests()) {
            if (request.path == UPLOAD) sent = request.file_names;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(std::regex_match(sent[0], std::regex(c.stored_pattern))) << sent[0];
    }
    EXPECT_TRUE(uploads_empty());
}

TEST_F(TaskPipeline, SubmissionWithoutAKeyIsRefusedFirst) {
    for (const json& key : list_api_keys()) delete_api_key(key["id"].get<std::string>());
    auto answer = post_submit({}, "a.png", "not an image");
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(testing::body_of(answer), json({{"error", MESSAGE_NEED_KEY}}));
    EXPECT_TRUE(uploads_empty());
}

TEST(SubmissionReading, DecimalsIntegersAndPhotoNames) {
    const std::vector<std::pair<std::string, std::optional<double>>> decimals = {{"0.5", 0.5},
                                                                                 {" 0.5\t", 0.5},
                                                                                 {"+1", 1.0},
                                                                                 {"-2.", -2.0},
                                                                                 {".5", 0.5},
                                                                                 {"1e-1", 0.1},
                                                                                 {"", std::nullopt},
                                                                                 {"0x1", std::nullopt},
                                                                                 {"inf", std::nullopt},
                                                                                 {"nan", std::nullopt},
                                                                                 {"1.0abc", std::nullopt},
                                                                                 {"1 0", std::nullopt},
                                                                                 {"1_0", std::nullopt},
                                                                                 {"1e999", std::nullopt}};
    for (const auto& [text, value] : decimals) EXPECT_EQ(detail::read_decimal(text), value) << text;
    EXPECT_EQ(detail::read_integer(" 600 "), 600);
    EXPECT_EQ(detail::read_integer("+300"), 300);
    EXPECT_EQ(detail::read_integer("300.0"), std::nullopt);
    EXPECT_EQ(detail::read_integer("99999999999999999999"), 0);

    const std::vector<std::pair<std::string, std::string>> stems = {
        {"C:\\photos\\证件照.原图.jpeg", "证件照.原图"},
        {"/home/me/a.b.png", "a.b"},
        {"no-extension", "no-extension"},
        {".hidden", ".hidden"},
        {"a\x01\nb\x7f.png", "ab"},
        {"dir/", "photo"},
        {"\xff\xfe.png", "photo"},
        {std::string(100, 'x') + ".png", std::string(80, 'x')},
    };
    for (const auto& [name, stem] : stems) EXPECT_EQ(detail::client_photo_stem(name), stem) << name;

    // 80 three-byte characters do not fit in 255 bytes beside the id and extension.
    std::string wide;
    for (int i = 0; i < 80; ++i) wide += "照";
    const std::string stored = detail::stored_photo_name(std::string(32, 'a'), wide, ".webp");
    EXPECT_LE(stored.size(), 255u);
    EXPECT_EQ(stored.size(), 32u + 1 + 3 * 72 + 5);
    EXPECT_EQ(detail::stored_photo_name("h", "a", ".png"), "h_a.png");
}

TEST(StatusAnswer, MapsResultsAndFillsDefaults) {
    TaskRecord record;
    record.task_id = "t1";
    record.state = "";
    record.params = {{"instance_type", "Standard"}};
    record.result_urls = {"/home/u/.local/share/Fotaro/cache/abc.png", "https://cdn.example/r.png", ""};
    const json answer = detail::status_answer(record);
    EXPECT_EQ(answer["results"], json::parse(R"([
        {"url": "/api/result-image/abc.png", "downloadUrl": "/api/download/abc.png"},
        {"url": "https://cdn.example/r.png", "downloadUrl": "https://cdn.example/r.png"},
        {}])"));
    EXPECT_EQ(answer["state"], "UNKNOWN");
    EXPECT_EQ(answer["status"], "UNKNOWN");
    EXPECT_EQ(answer["instanceType"], "Standard");
    EXPECT_EQ(answer["retry_count"], 0);
    EXPECT_EQ(answer["max_retries"], 3);
    EXPECT_EQ(answer["error"], nullptr);
    EXPECT_EQ(answer["realtime_progress"], nullptr);
    EXPECT_EQ(answer["consume_coins"], nullptr);
    EXPECT_FALSE(answer.contains("api_key"));
    EXPECT_FALSE(answer.contains("upload_path"));
}

}  // namespace
}  // namespace fotaro::generation
