#include "generation/rh_client.h"

#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/public_url.h"
#include "core/sealed_values.h"
#include "core/storage.h"
#include "generation/api_keys.h"
#include "generation/progress_fields.h"
#include "generation/result_urls.h"
#include "generation/rh_account.h"
#include "generation/rh_answers.h"
#include "generation/rh_openapi.h"
#include "generation/task_state.h"
#include "runninghub_sim.h"
#include "support/local_https_server.h"
#include "support/running_frame.h"
#include "support/simulator_route_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <ranges>

namespace fotaro::generation {
namespace {

namespace sim = runninghub_sim;

const std::string KEY = "sk-good-key-000000000001";

struct Failure {
    std::string text;
    bool business = false;       // RunningHubAPIError
    bool invalid_value = false;  // InvalidValue
};

Failure failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RunningHubAPIError& error) {
        return {error.what(), true, false};
    } catch (const InvalidValue& error) {
        return {error.what(), false, true};
    } catch (const std::runtime_error& error) {
        return {error.what(), false, false};
    }
    return {"no failure"};
}

// The client against the RunningHub simulator, reached through the test
// resolver and the simulator's CA. Every test ends with the simulator finding
// nothing wrong in what it received, unless the test expects otherwise.
class RhClientTest : public SimulatorRouteTest {
protected:
    RhClientTest() : SimulatorRouteTest(KEY) {}
    void TearDown() override {
        if (expect_clean) {
            EXPECT_EQ(simulator.breaches(), std::vector<std::string>{});
        }
        SimulatorRouteTest::TearDown();
    }
    std::string upload(const std::string& key = KEY) { return upload_to_rh("png-bytes", "photo.png", key); }
    // A key with an account of its own, so that its tasks do not queue behind others.
    std::string new_account() {
        const std::string key = "sk-case-key-" + std::to_string(++accounts);
        simulator.add_account(key, "50");
        return key;
    }
    ordered_json last_body(const std::string& path) {
        for (const auto& request : std::views::reverse(simulator.requests())) {
            if (request.path == path) return ordered_json::parse(request.body);
        }
        return nullptr;
    }

    bool expect_clean = true;
    int accounts = 0;
};

TEST_F(RhClientTest, NodeRowsFollowTheWorkflowForEveryModeAndSeed) {
    const std::string name = upload();
    const ordered_json fixed = ordered_json::parse(R"([
        {"nodeId": "35", "fieldName": "image", "fieldValue": ")" +
                                                   name + R"("},
        {"nodeId": "284", "fieldName": "提示词输出", "fieldValue": ""},
        {"nodeId": "294", "fieldName": "提示词输出", "fieldValue": ""},
        {"nodeId": "195", "fieldName": "text", "fieldValue": ""},
        {"nodeId": "336", "fieldName": "主色", "fieldValue": "#438EDB"},
        {"nodeId": "318", "fieldName": "开关", "fieldValue": false},
        {"nodeId": "317", "fieldName": "值", "fieldValue": 0.5},
        {"nodeId": "233", "fieldName": "amount", "fieldValue": 0.1},
        {"nodeId": "115", "fieldName": "resolution", "fieldValue": 720}])");
    struct Case {
        const char* mode;
        const char* seed;
        const char* color2;
        const char* tail;  // the rows after the fixed nine
    } cases[] = {
        {"solid", "", "", "[]"},
        {"solid", "  -42 ", "", R"([{"nodeId": "45", "fieldName": "seed", "fieldValue": -42}])"},
        {"", "+5", "#000000", R"([{"nodeId": "45", "fieldName": "seed", "fieldValue": 5}])"},
        {"center", "", "",
         R"([{"nodeId": "336", "fieldName": "模式", "fieldValue": "中心渐变"},
             {"nodeId": "336", "fieldName": "辅色", "fieldValue": "#ffffff"}])"},
        {"center", "7", "#112233",
         R"([{"nodeId": "45", "fieldName": "seed", "fieldValue": 7},
             {"nodeId": "336", "fieldName": "模式", "fieldValue": "中心渐变"},
             {"nodeId": "336", "fieldName": "辅色", "fieldValue": "#112233"}])"},
        {"updown", "abc", "", R"([{"nodeId": "336", "fieldName": "模式", "fieldValue": "上下渐变"},
                                 {"nodeId": "336", "fieldName": "辅色", "fieldValue": "#ffffff"}])"},
        {"sunset", "99999999999999999999", "", R"([{"nodeId": "336", "fieldName": "模式", "fieldValue": "纯色"},
                                                   {"nodeId": "336", "fieldName": "辅色", "fieldValue": "#ffffff"}])"},
        {"solid", "1.5", "", "[]"},
        {"solid", "9223372036854775807", "",
         R"([{"nodeId": "45", "fieldName": "seed", "fieldValue": 9223372036854775807}])"},
    };
    for (const Case& c : cases) {
        RhTaskParameters parameters;
        parameters.bg_mode = c.mode;
        parameters.seed = c.seed;
        parameters.bg_color2 = c.color2;
        ordered_json expected = fixed;
        for (const ordered_json& row : ordered_json::parse(c.tail)) expected.push_back(row);
        const std::string key = new_account();
        create_rh_task(name, parameters, key);
        const ordered_json body = last_body("/task/openapi/create");
        EXPECT_EQ(body["nodeInfoList"], expected) << c.mode << " " << c.seed;
        EXPECT_EQ(body["apiKey"], key);
        EXPECT_EQ(body["workflowId"], simulator.workflow_id());
    }
}

TEST_F(RhClientTest, InstanceTypesMapToPlusOrStandard) {
    const std::string name = upload();
    const std::pair<const char*, const char*> cases[] = {
        {"PLUS", "plus"},     {"plus", "plus"}, {"Standard", "standard"}, {"standard", "standard"}, {"Plus", "plus"},
        {"STANDARD", "plus"}, {"", "plus"},
    };
    for (const auto& [given, sent] : cases) {
        RhTaskParameters parameters;
        parameters.instance_type = given;
        create_rh_task(name, parameters, new_account());
        EXPECT_EQ(last_body("/task/openapi/create")["instanceType"], sent) << given;
    }
}

TEST_F(RhClientTest, ATaskRunsFromUploadToResultsInEveryAnswerShape) {
    struct Case {
        sim::Shapes shapes;
        std::optional<int> running_percent;
    } cases[] = {
        {{sim::StateShape::data_text, sim::PercentShape::none, sim::OutputShape::array, false}, std::nullopt},
        {{sim::StateShape::data_status, sim::PercentShape::fraction, sim::OutputShape::nested, true}, 45},
        {{sim::StateShape::chinese, sim::PercentShape::percent_text, sim::OutputShape::array, true}, 45},
        {{sim::StateShape::data_status, sim::PercentShape::percent_text, sim::OutputShape::array, false}, 45},
    };
    sim::TaskScript script;
    script.images = 2;
    simulator.set_script(script);
    int spent = 0;
    for (const Case& c : cases) {
        simulator.set_shapes(c.shapes);
        const RhCreatedTask task = create_rh_task(upload(), {}, KEY);
        EXPECT_NE(task.net_wss_url, "");
        std::vector<std::string> states;
        ordered_json answer;
        while (states.size() < 5 && (states.empty() || states.back() != TASK_SUCCESS)) {
            answer = query_rh_task(task.task_id, KEY);
            states.push_back(fotaro::detail::extract_task_state(answer));
            if (states.back() == TASK_PROCESSING) {
                EXPECT_EQ(fotaro::detail::extract_real_percent(answer), c.running_percent) << answer;
            }
        }
        EXPECT_EQ(states, (std::vector<std::string>{"QUEUED", "PROCESSING", "SUCCESS"})) << answer;
        EXPECT_EQ(answer["status"], "SUCCESS");
        EXPECT_EQ(answer["taskStatus"], "SUCCESS");
        EXPECT_EQ(answer["consume_coins"], "12");
        const std::vector<std::string> urls = get_result_urls(answer);
        ASSERT_EQ(urls.size(), 2u) << answer;
        EXPECT_EQ(urls[0].rfind(std::string("https://") + sim::IMAGE_HOST, 0), 0u);
        spent += 12;
        EXPECT_EQ(query_rh_account_balance(KEY), std::to_string(100 - spent));
        HttpResponse image = safe_remote_get(create_session(false), urls[1]);
        EXPECT_EQ(image.read(8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
    EXPECT_EQ(simulator.request_count("/task/openapi/outputs"), std::size(cases));  // only for finished tasks
}

TEST_F(RhClientTest, AFailedTaskCarriesItsReport) {
    for (const bool node_report : {false, true}) {
        simulator.set_script({{{"RUNNING", 1, {}}, {"FAILED", 1, {}}}, 1, "0", node_report});
        const RhCreatedTask task = create_rh_task(upload(), {}, KEY);
        EXPECT_EQ(fotaro::detail::extract_task_state(query_rh_task(task.task_id, KEY)), TASK_PROCESSING);
        const ordered_json answer = query_rh_task(task.task_id, KEY);
        EXPECT_EQ(answer["status"], "FAILED");
        EXPECT_EQ(answer["taskStatus"], "FAILED");
        const std::string report = node_report ? json_log_snippet(answer["data"], 1800) : "工作流运行失败";
        EXPECT_EQ(format_rh_task_failure_detail(answer), report + " (code=805)");
        if (node_report) {
            EXPECT_NE(report.find("\"node_name\":\"FaceDetect\""), std::string::npos);
        }
    }
}

TEST_F(RhClientTest, OutputsThatAreNotAnObjectAreWrappedWithTheFinalState) {
    for (const char* state : {"SUCCESS", "FAILED"}) {
        simulator.set_script({{{state, 1, {}}}, 1, "3", false});
        const std::string key = new_account();
        const RhCreatedTask task = create_rh_task(upload(key), {}, key);
        simulator.add_fault({sim::Endpoint::outputs, sim::FaultKind::not_object, key, 0, "", {}, 1});
        EXPECT_EQ(query_rh_task(task.task_id, key),
                  ordered_json({{"status", state}, {"data", {"not", "an", "object"}}}));
    }
}

TEST_F(RhClientTest, OneUnfinishedTaskPerKeyAndCancel) {
    simulator.set_script({{{"RUNNING", 1, {}}}, 1, "1", false});
    const std::string name = upload();
    const RhCreatedTask task = create_rh_task(name, {}, KEY);
    const Failure queued = failure_of([&] { create_rh_task(name, {}, KEY); });
    EXPECT_TRUE(queued.business);
    EXPECT_EQ(queued.text, "创建任务失败 (RunningHub code=421): TASK_QUEUE_MAXED");
    try {
        create_rh_task(name, {}, KEY);
    } catch (const RunningHubAPIError& error) {
        EXPECT_EQ(format_runninghub_business_error(error),
                  "RunningHub 队列已满：当前 API Key/工作流还有未完成任务，请等待前一个任务结束后再生成。");
        EXPECT_EQ(error.response()["msg"], "TASK_QUEUE_MAXED");
    }
    const ordered_json cancelled = cancel_rh_task(task.task_id, KEY);
    EXPECT_EQ(cancelled, ordered_json({{"success", true},
                                       {"message", "success"},
                                       {"raw", {{"code", 0}, {"msg", "success"}, {"data", nullptr}}}}));
    EXPECT_EQ(fotaro::detail::extract_task_state(query_rh_task(task.task_id, KEY)), TASK_CANCELLED);
    EXPECT_EQ(simulator.request_count("/task/openapi/outputs"), 0u);
    EXPECT_NO_THROW(create_rh_task(name, {}, KEY));  // the queue is free again
}

// "Get Workflow JSON": the API JSON comes as text in data.prompt; its titles name the nodes.
TEST_F(RhClientTest, TheWorkflowJsonGivesNodesAndTitles) {
    const ordered_json prompt = get_rh_workflow_prompt(simulator.workflow_id(), KEY);
    EXPECT_EQ(prompt["35"]["class_type"], "LoadImage");
    EXPECT_TRUE(prompt["336"]["inputs"].contains("辅色"));
    const auto titles = workflow_node_titles(prompt);
    EXPECT_EQ(titles.at("45"), "采样器");
    try {
        get_rh_workflow_prompt("1999999999999999999", KEY);
        ADD_FAILURE() << "an unknown workflow was found";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "工作流不存在，请在工作流设置中检查工作流 ID (RunningHub code=380)");
    }
    EXPECT_EQ(simulator.request_count("/api/openapi/getJsonApiFormat"), 2u);
}

TEST_F(RhClientTest, FaultsBecomeTheirTextsAndErrorKinds) {
    enum Operation { upload_file, create, status, cancel, account };
    struct Case {
        Operation operation;
        sim::FaultKind kind;
        int status;
        const char* message;
        std::string text;  // the failure text starts with this
        bool business;
    } cases[] = {
        {upload_file, sim::FaultKind::http_status, 500, "", "500 Server Error", false},
        {upload_file, sim::FaultKind::not_json, 0, "", "RunningHub 上传返回无法解析: ", false},
        {upload_file, sim::FaultKind::not_object, 0, "", "RunningHub 返回非预期格式 list", false},
        {upload_file, sim::FaultKind::code, 1003, "FILE_TOO_LARGE", "上传失败 (RunningHub code=1003): FILE_TOO_LARGE",
         false},
        {upload_file, sim::FaultKind::code, 1003, "", "上传失败 (RunningHub code=1003): unknown", false},
        {upload_file, sim::FaultKind::code_text_zero, 0, "", "上传失败 (RunningHub code=0): success", false},
        {upload_file, sim::FaultKind::no_data, 0, "", "上传失败: 服务器返回异常数据格式", false},
        {upload_file, sim::FaultKind::no_field, 0, "", "上传失败: 服务器未返回有效的文件名，请重试", false},
        {upload_file, sim::FaultKind::drop, 0, "", "", false},
        // A refused key is final: the business error, so the task is not tried again.
        {upload_file, sim::FaultKind::code, 802, "APIKEY_UNAUTHORIZED",
         "上传失败 (RunningHub code=802): APIKEY_UNAUTHORIZED", true},
        {create, sim::FaultKind::http_status, 502, "", "502 Server Error", false},
        {create, sim::FaultKind::not_json, 0, "", "RunningHub 创建任务返回无法解析: ", false},
        {create, sim::FaultKind::not_object, 0, "", "RunningHub 创建任务返回非预期格式 list", false},
        {create, sim::FaultKind::code, 1001, "TASK_QUEUE_MAXED",
         "创建任务失败 (RunningHub code=1001): TASK_QUEUE_MAXED", true},
        {create, sim::FaultKind::code_text_zero, 0, "", "创建任务失败 (RunningHub code=0): success", true},
        {create, sim::FaultKind::no_data, 0, "", R"(RunningHub 创建任务失败，响应异常 {"code":0,"msg":"success"})",
         false},
        {create, sim::FaultKind::no_field, 0, "",
         R"(RunningHub 未返回 taskId。响应: {"code":0,"msg":"success","data":{"netWssUrl")", false},
        {create, sim::FaultKind::drop, 0, "", "", false},
        {status, sim::FaultKind::http_status, 503, "", "503 Server Error", false},
        {status, sim::FaultKind::not_json, 0, "", "RunningHub 任务状态返回无法解析: ", false},
        {cancel, sim::FaultKind::code, 805, "TASK_NOT_FOUND", "取消任务失败 (RunningHub code=805): TASK_NOT_FOUND",
         false},
        {cancel, sim::FaultKind::not_object, 0, "", "取消任务返回非预期格式 list", false},
        {cancel, sim::FaultKind::http_status, 404, "", "404 Client Error", false},
        {account, sim::FaultKind::no_field, 0, "",
         R"(RunningHub 未返回 remainCoins。响应: {"code":0,"msg":"success","data":{"currentTaskCounts":"0"}})", false},
        {account, sim::FaultKind::not_object, 0, "", "RunningHub 账户状态返回非预期格式 list", false},
        // A revoked key's balance: advice, no JSON.
        {account, sim::FaultKind::code, 802, "APIKEY_UNAUTHORIZED",
         "API Key 无效或已停用，请在密钥管理中检查 (RunningHub code=802)", false},
    };
    const sim::Endpoint endpoints[] = {sim::Endpoint::upload, sim::Endpoint::create, sim::Endpoint::status,
                                       sim::Endpoint::cancel, sim::Endpoint::account};
    simulator.set_script({{{"RUNNING", 1, {}}}, 1, "1", false});
    const std::string name = upload();
    for (const Case& c : cases) {
        const std::string key = new_account();
        const std::string task_id =
            c.operation == status || c.operation == cancel ? create_rh_task(name, {}, key).task_id : "";
        simulator.add_fault({endpoints[c.operation], c.kind, key, c.status, c.message, {}, 1});
        const Failure failure = failure_of([&] {
            switch (c.operation) {
                case upload_file:
                    upload(key);
                    break;
                case create:
                    create_rh_task(name, {}, key);
                    break;
                case status:
                    query_rh_task(task_id, key);
                    break;
                case cancel:
                    cancel_rh_task(task_id, key);
                    break;
                case account:
                    query_rh_account_balance(key);
                    break;
            }
        });
        const std::string label = std::to_string(&c - cases);
        EXPECT_EQ(failure.text.rfind(c.text, 0), 0u) << label << ": " << failure.text;
        EXPECT_NE(failure.text, "no failure") << label;
        EXPECT_EQ(failure.business, c.business) << label;
        EXPECT_FALSE(failure.invalid_value) << label;
        EXPECT_EQ(failure.text.find(key), std::string::npos) << label;
    }
    EXPECT_EQ(simulator.request_count("/openapi/v2/media/upload/binary"), 11u);  // nothing was sent twice
    const std::string log = read_file_bytes(storage_paths().log_file);
    EXPECT_NE(log.find("STEP1: upload_to_rh failed: 上传失败: 服务器返回异常数据格式 body={\"code\":0"),
              std::string::npos);
    EXPECT_NE(log.find("create_rh_task: RunningHub refused the task: {\"code\":1001"), std::string::npos);
    EXPECT_EQ(log.find("sk-case-key"), std::string::npos);
    EXPECT_EQ(log.find(KEY), std::string::npos);
}

TEST_F(RhClientTest, AFaultForOneKeyLeavesTheOthersAlone) {
    const std::string other = new_account();
    simulator.add_fault({sim::Endpoint::any, sim::FaultKind::http_status, other, 500, "", {}, -1});
    EXPECT_EQ(query_rh_account_balance(KEY), "100");
    EXPECT_EQ(failure_of([&] { query_rh_account_balance(other); }).text.rfind("500 Server Error", 0), 0u);
    EXPECT_EQ(failure_of([&] { upload(other); }).text.rfind("500 Server Error", 0), 0u);
    EXPECT_NO_THROW(upload(KEY));
}

TEST_F(RhClientTest, AHeldAnswerTimesOutAndThePostIsNeverSentAgain) {
    set_rh_timeout_for_tests(std::chrono::milliseconds(300));
    const std::string name = upload();
    for (const sim::Endpoint endpoint : {sim::Endpoint::create, sim::Endpoint::upload}) {
        simulator.add_fault({endpoint, sim::FaultKind::hold, KEY, 0, "", std::chrono::seconds(5), 1});
    }
    const Failure create = failure_of([&] { create_rh_task(name, {}, KEY); });
    EXPECT_FALSE(create.business) << create.text;
    EXPECT_NE(create.text, "no failure");
    EXPECT_EQ(simulator.request_count("/task/openapi/create"), 1u);
    EXPECT_NE(failure_of([&] { upload(KEY); }).text, "no failure");
    EXPECT_EQ(simulator.request_count("/openapi/v2/media/upload/binary"), 2u);
}

TEST_F(RhClientTest, FileNamesArriveIntact) {
    const std::pair<std::string, std::string> names[] = {{"证件照 \"正面\"\r\n第二行.png", "image/png"},
                                                         {"plain.JPG", "image/jpeg"},
                                                         {"a;b=c.webp", "image/webp"},
                                                         {"photo.jpeg.gif", "application/octet-stream"},
                                                         {"noextension", "application/octet-stream"}};
    for (const auto& [name, type] : names) {
        upload_to_rh("bytes", name, KEY);
        EXPECT_EQ(simulator.requests().back().file_names, std::vector<std::string>{name});
        EXPECT_EQ(simulator.requests().back().file_types, std::vector<std::string>{type});
    }
    const auto headers = simulator.requests().back().headers;
    EXPECT_EQ(headers.find("Authorization")->second, "Bearer " + KEY);
}

TEST_F(RhClientTest, AnAddressInsideTheLocalNetworkIsRefusedAsRunningHubs) {
    testing::ScopedOutboundPolicy release{default_outbound_policy()};
    const std::function<void()> calls[] = {
        [&] { upload(KEY); },
        [&] { create_rh_task("openapi/x.png", {}, KEY); },
        [&] { query_rh_task("1", KEY); },
        [&] { cancel_rh_task("1", KEY); },
        [&] { query_rh_account_balance(KEY); },
    };
    for (const auto& call : calls) {
        const Failure failure = failure_of(call);
        EXPECT_EQ(failure.text, MESSAGE_RH_ADDRESS_REFUSED);
        EXPECT_FALSE(failure.invalid_value);
        EXPECT_FALSE(failure.business);
    }
    EXPECT_TRUE(simulator.requests().empty());
}

// The shipped deployment names RunningHub's real address: a test that forgets
// to point at the simulator fails here instead of leaving the machine.
TEST_F(RhClientTest, TheShippedAddressIsNeverReachedFromATest) {
    const JsonInput<json> shipped =
        read_json_input<json>(read_file_bytes(std::filesystem::path(FOTARO_SOURCE_DIR) / "deployment.json"));
    ASSERT_TRUE(shipped.well_formed());
    DeploymentSettings settings = deployment_settings();
    settings.runninghub_base_url = shipped.value["runninghub_base_url"];
    EXPECT_EQ(settings.runninghub_base_url.rfind("https://", 0), 0u);
    ScopedDeploymentSettings forgotten(settings);
    EXPECT_EQ(failure_of([&] { upload(KEY); }).text, MESSAGE_RH_ADDRESS_REFUSED);
    EXPECT_EQ(failure_of([&] { query_rh_account_balance(KEY); }).text, MESSAGE_RH_ADDRESS_REFUSED);
    EXPECT_TRUE(simulator.requests().empty());
}

TEST_F(RhClientTest, WithoutAKeyTheActiveOneIsUsedOrTheCallRefused) {
    EXPECT_EQ(failure_of([&] { upload(""); }).text, MESSAGE_KEY_UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { cancel_rh_task("1", " "); }).text, MESSAGE_KEY_UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { query_rh_account_balance(""); }).text, MESSAGE_NO_KEY);
    EXPECT_TRUE(simulator.requests().empty());
    add_api_key(KEY);
    const RhCreatedTask task = create_rh_task(upload(""), {});
    EXPECT_NO_THROW(query_rh_task(task.task_id));
    EXPECT_EQ(cancel_rh_task(task.task_id)["success"], true);
    EXPECT_EQ(last_body("/task/openapi/cancel"), ordered_json({{"apiKey", KEY}, {"taskId", task.task_id}}));
}

TEST_F(RhClientTest, TheSimulatorRecordsBreaches) {
    expect_clean = false;
    HttpRequest request;
    request.method = "POST";
    request.url = simulator.base_url() + "/task/openapi/create";
    request.headers = {{"Authorization", "Bearer " + KEY}, {"Content-Type", "text/plain"}};
    request.body = R"({"apiKey": "other", "workflowId": "1", "nodeInfoList": [{"nodeId": "35"}], "instanceType": "x"})";
    request.pinned_addresses = SimulatorRouteTest::loopback();
    create_session(false).send(request).read(1000);
    const std::vector<std::string> breaches = simulator.breaches();
    const std::vector<std::string> expected = {
        "/task/openapi/create: Content-Type is not application/json",
        "/task/openapi/create: apiKey differs from the bearer key",
        "create: workflowId is not the workflow's",
        "create: instanceType \"x\"",
        "create: 1 node rows",
        R"(create: node row 1 is {"nodeId":"35"})",
        "create: the image null was never uploaded",
    };
    EXPECT_EQ(breaches, expected);
}

}  // namespace
}  // namespace fotaro::generation
