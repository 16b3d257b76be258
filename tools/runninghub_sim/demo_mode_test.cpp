#include "demo_mode.h"

#include "core/atomic_file.h"
#include "core/image_check.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <vips/vips8>

#include <cmath>
#include <memory>

namespace fotaro::runninghub_sim {
namespace {

using namespace std::chrono_literals;

std::string sample_portrait() { return read_file_bytes(FOTARO_SOURCE_DIR "/assets/demo/sample_portrait.jpg"); }

ordered_json row(const char* node, const char* field, ordered_json value) {
    return {{"nodeId", node}, {"fieldName", field}, {"fieldValue", std::move(value)}};
}

// The workflow's rows as the program sends them.
ordered_json node_rows(const std::string& upload, const std::string& colour, const std::string& mode,
                       const std::string& second, int resolution) {
    return {row("35", "image", upload),
            row("284", "提示词输出", "深色西装"),
            row("294", "提示词输出", ""),
            row("195", "text", ""),
            row("336", "主色", colour),
            row("318", "开关", false),
            row("317", "值", 0.5),
            row("233", "amount", 0.1),
            row("115", "resolution", resolution),
            row("336", "模式", mode),
            row("336", "辅色", second)};
}

// The simulator in demo mode with tasks of 10 s, reached over HTTPS on loopback.
class DemoModeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("fotaro_demo_result_tests"), 0); }
    void SetUp() override { start_demo_mode(simulator, 10s); }
    void TearDown() override { EXPECT_EQ(simulator.breaches(), std::vector<std::string>{}); }

    // The simulator names itself api.runninghub.test; the loopback client skips the name check.
    std::unique_ptr<httplib::SSLClient> client() const {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", simulator.port());
        client->enable_server_certificate_verification(false);
        client->set_read_timeout(30, 0);
        return client;
    }
    ordered_json call(const std::string& path, const std::string& key, ordered_json body) {
        body[path == "/uc/openapi/accountStatus" ? "apikey" : "apiKey"] = key;
        auto answer = client()->Post(path, {{"Authorization", "Bearer " + key}}, body.dump(), "application/json");
        if (!answer) return nullptr;
        return ordered_json::parse(answer->body);
    }
    std::string upload(const std::string& key, const std::string& photo) {
        const httplib::MultipartFormDataItems items = {{"file", photo, "portrait.jpg", "image/jpeg"}};
        auto answer = client()->Post("/openapi/v2/media/upload/binary", {{"Authorization", "Bearer " + key}}, items);
        return answer ? ordered_json::parse(answer->body)["data"].value("fileName", "") : "";
    }
    std::string create(const std::string& key, const ordered_json& rows, int expected_code = 0) {
        const ordered_json answer =
            call("/task/openapi/create", key,
                 {{"workflowId", simulator.workflow_id()}, {"nodeInfoList", rows}, {"instanceType", "plus"}});
        EXPECT_EQ(answer["code"], expected_code) << answer;
        return answer["data"].is_object() ? answer["data"].value("taskId", "") : "";
    }
    std::string state(const std::string& key, const std::string& task) {
        return call("/task/openapi/status", key, {{"taskId", task}})["data"];
    }

    Simulator simulator;
};

TEST_F(DemoModeTest, AnyKeyOfTenCharactersHasTheDemoBalance) {
    const std::vector<std::pair<std::string, bool>> keys = {
        {"sk-0123456", true}, {"演示演示演示演示演示", true}, {"sk-012345", false}};
    for (const auto& [key, known] : keys) {
        const ordered_json answer = call("/uc/openapi/accountStatus", key, ordered_json::object());
        if (known) {
            EXPECT_EQ(answer["data"]["remainCoins"], DEMO_COINS) << key;
        } else {
            EXPECT_EQ(answer["msg"], "APIKEY_UNAUTHORIZED") << key;
        }
    }
    EXPECT_EQ(simulator.balance("sk-012345"), std::nullopt);
}

TEST_F(DemoModeTest, ATaskRunsItsTimeAndItsResultIsMadeFromThePhoto) {
    const std::string key = "sk-demo-test-0001";
    const std::string task = create(key, node_rows(upload(key, sample_portrait()), "#CC0000", "纯色", "#ffffff", 720));
    EXPECT_EQ(state(key, task), "QUEUED");
    simulator.advance_time(1s);
    EXPECT_EQ(state(key, task), "RUNNING");
    // Real time passes too: the margins leave room for a slow machine.
    simulator.advance_time(8s);
    EXPECT_EQ(state(key, task), "RUNNING");
    simulator.advance_time(1s);
    EXPECT_EQ(state(key, task), "SUCCESS");
    EXPECT_EQ(simulator.balance(key), "988");

    const ordered_json files = call("/task/openapi/outputs", key, {{"taskId", task}})["data"];
    ASSERT_EQ(files.size(), 1u) << files;
    const std::string url = files[0]["fileUrl"];
    const std::string path = url.substr(url.find("/images/"));
    auto first = client()->Get(path);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_NO_THROW(validate_image_bytes(first->body, MAX_RESULT_BYTES));
    vips::VImage image = vips::VImage::new_from_buffer(first->body.data(), first->body.size(), "");
    EXPECT_EQ(image.width(), 514);
    EXPECT_EQ(image.height(), 720);
    const std::vector<double> corner = image.getpoint(0, 0), face = image.getpoint(257, 350);
    EXPECT_NEAR(corner[0], 204, 3);
    EXPECT_NEAR(corner[1], 0, 3);
    EXPECT_GT(face[1], 150) << "the face is not the asked colour";
    // Made once: a second download gives the same bytes.
    EXPECT_EQ(client()->Get(path)->body, first->body);
}

TEST_F(DemoModeTest, CancelAndAFullQueueBehaveAsWithoutDemoMode) {
    const std::string key = "sk-demo-test-0002";
    const std::string photo = upload(key, sample_portrait());
    const std::string task = create(key, node_rows(photo, "#FFFFFF", "纯色", "", 720));
    EXPECT_EQ(create(key, node_rows(photo, "#FFFFFF", "纯色", "", 720), 421), "");
    EXPECT_EQ(call("/task/openapi/cancel", key, {{"taskId", task}})["code"], 0);
    EXPECT_EQ(state(key, task), "CANCELLED");
    EXPECT_EQ(call("/task/openapi/outputs", key, {{"taskId", task}})["msg"], "TASK_CANCELLED");
    EXPECT_EQ(simulator.balance(key), DEMO_COINS);
    // The queue is free again.
    EXPECT_NE(create(key, node_rows(photo, "#FFFFFF", "纯色", "", 720)), "");
}

TEST_F(DemoModeTest, AResultWithoutAKeptPhotoIsAServerError) {
    const std::string key = "sk-demo-test-0003";
    // The first photo is pushed out by the later uploads; the last is no picture.
    const std::string pushed_out = upload(key, sample_portrait());
    for (std::size_t i = 1; i < MAX_KEPT_PHOTOS; ++i) upload(key, sample_portrait());
    const std::string photos[] = {pushed_out, upload(key, "not a picture")};
    for (const std::string& photo : photos) {
        const std::string task = create(key, node_rows(photo, "#FFFFFF", "纯色", "", 720));
        // Each step starts at the first query after the one before ended.
        simulator.advance_time(1s);
        ASSERT_EQ(state(key, task), "RUNNING");
        simulator.advance_time(9s);
        ASSERT_EQ(state(key, task), "SUCCESS");
        auto image = client()->Get("/images/" + task + "/0.png");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->status, 500) << photo;
    }
}

TEST(DemoScripts, TheRealtimeChannelNamesEachStepInOrderWithinTheRun) {
    const RealtimeScript script = demo_realtime_script(15s);
    ASSERT_EQ(script.frames.size(), demo_node_names().size());
    std::chrono::milliseconds at{0};
    double last_percent = 0;
    for (std::size_t i = 0; i < script.frames.size(); ++i) {
        const ordered_json message = ordered_json::parse(script.frames[i].payload);
        EXPECT_EQ(message["data"]["nodeName"], demo_node_names()[i]);
        EXPECT_GT(message["data"]["percent"].get<double>(), last_percent);
        last_percent = message["data"]["percent"];
        at += script.frames[i].gap;
    }
    EXPECT_LT(last_percent, 1.0);
    EXPECT_GT(script.frames[0].gap, 1500ms) << "the first step starts after the queue";
    EXPECT_GT(at, 12s);
    EXPECT_LT(at, 15s);
    EXPECT_EQ(script.end, RealtimeEnd::close);
    EXPECT_EQ(demo_node_names(), (std::vector<std::string>{"加载图像", "换装", "发型", "背景替换", "高清放大"}));
}

TEST(DemoScripts, OptionsComeFromTheCreatesRows) {
    struct Case {
        ordered_json rows;
        DemoOptions expected;
    };
    const std::vector<Case> cases = {
        {node_rows("x", "#CC0000", "上下渐变", "#1E3A5F", 1440), {"上下渐变", "#CC0000", "#1E3A5F", 1440}},
        {node_rows("x", "#CC0000", "纯色", "#ffffff", 99999), {"纯色", "#CC0000", "#ffffff", DEMO_MAX_LONG_SIDE}},
        {ordered_json::array({row("336", "主色", "#438EDB"), row("115", "resolution", 2160)}),
         {"纯色", "#438EDB", "", 2160}},
        {ordered_json::array({row("336", "主色", 7), row("115", "resolution", "720"), "junk"}), {}},
        {ordered_json::object(), {}},
    };
    for (const Case& c : cases) {
        const DemoOptions options = demo_options_of(c.rows);
        EXPECT_EQ(options.bg_mode, c.expected.bg_mode) << c.rows;
        EXPECT_EQ(options.main_colour, c.expected.main_colour) << c.rows;
        EXPECT_EQ(options.second_colour, c.expected.second_colour) << c.rows;
        EXPECT_EQ(options.long_side, c.expected.long_side) << c.rows;
    }
}

}  // namespace
}  // namespace fotaro::runninghub_sim
