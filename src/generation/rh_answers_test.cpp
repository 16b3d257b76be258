#include "generation/rh_answers.h"

#include <gtest/gtest.h>

namespace fotaro::generation {
namespace {

ordered_json parsed(const char* text) { return ordered_json::parse(text); }

TEST(RhAnswers, CoinCodeAndMessageSearchesTakeTheFirstUsablePairInWalkOrder) {
    struct Case {
        const char* answer;
        const char* coins;    // JSON text of the coins found, or "none"
        const char* code;     // JSON text of the code found, or "none"
        const char* message;  // the message found
    } cases[] = {
        {R"({"code": 0, "msg": "success", "data": [{"consumeCoins": "12"}]})", R"("12")", "none", "success"},
        {R"({"data": {"usage": {"task_cost_coins": null, "Cost-Coins": 7}}, "coins": 9})", "7", "none", ""},
        {R"({"coins": "", "consume_coins": 3.5})", "3.5", "none", ""},
        {R"({"code": "0", "error_code": 805, "errorMessage": "", "error": {}, "failedReason": "no face"})", "none",
         "805", "no face"},
        {R"({"code": false, "data": {"code": "TASK_FAILED", "reason": [1, 2]}})", "none", R"("TASK_FAILED")", "[1,2]"},
        {R"({"code": 0.0, "msg": "成功", "message": "完成"})", "none", "none", "完成"},
        {R"([{"errorCode": null}, {"ErrorCode": 12, "msg": true}])", "none", "12", "True"},
        {R"("text")", "none", "none", ""},
    };
    for (const Case& c : cases) {
        const ordered_json answer = parsed(c.answer);
        const auto coins = extract_consume_coins(answer);
        EXPECT_EQ(coins ? coins->dump() : "none", c.coins) << c.answer;
        const auto code = extract_rh_error_code(answer);
        EXPECT_EQ(code ? code->dump() : "none", c.code) << c.answer;
        EXPECT_EQ(extract_rh_error_message(answer), c.message) << c.answer;
    }
    const std::string long_reason = std::string(R"({"reason":{"text":")") + std::string(400, 'x') + "\"}}";
    EXPECT_EQ(extract_rh_error_message(parsed(long_reason.c_str())), long_reason.substr(10, 300));
}

TEST(RhAnswers, FailureDetailOfAFailedTask) {
    const std::string traceback(2000, 't');
    const ordered_json node_report = {{"code", 805},
                                      {"msg", "APIKEY_TASK_STATUS_ERROR"},
                                      {"data", {{"node_name", "KSampler"}, {"traceback", traceback}}}};
    const std::string report_text = node_report["data"].dump();
    struct Case {
        ordered_json answer;
        std::string status;
        std::string detail;
    } cases[] = {
        {node_report, "FAILED", report_text.substr(0, 1800) + "... (code=805)"},
        {parsed(R"({"code": 805, "msg": "APIKEY_TASK_STATUS_ERROR", "data": {"failedReason": "人脸检测失败"}})"),
         "FAILED", "人脸检测失败 (code=805)"},
        {parsed(R"({"code": 0, "msg": "success", "data": {"node_name": "", "traceback": null}})"), "FAILED",
         "RunningHub task failed: FAILED"},
        {parsed(R"({"msg": " Success "})"), "ERROR", "RunningHub task failed: ERROR"},
        {parsed(R"({"code": "E1", "message": "quota"})"), "FAILED", "quota (code=E1)"},
        {parsed("null"), "FAILED", "RunningHub task failed: FAILED"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_rh_task_failure_detail(c.answer, c.status), c.detail) << c.answer;
}

TEST(RhAnswers, TextOfARefusedCreate) {
    const std::string queue_full =
        "RunningHub 队列已满：当前 API Key/工作流还有未完成任务，请等待前一个任务结束后再生成。";
    struct Case {
        ordered_json code;
        std::string api_message;
        std::string text;
    } cases[] = {
        {421, "whatever", queue_full},
        {1001, "TASK_QUEUE_MAXED", queue_full},
        {"421", "busy", "RunningHub 创建任务失败 (code=421): busy"},
        // documented codes get advice
        {802, "APIKEY_UNAUTHORIZED", "API Key 无效或已停用，请在密钥管理中检查 (RunningHub code=802)"},
        {380, "WORKFLOW_NOT_EXISTS", "工作流不存在，请在工作流设置中检查工作流 ID (RunningHub code=380)"},
        {"802", "APIKEY_UNAUTHORIZED", "RunningHub 创建任务失败 (code=802): APIKEY_UNAUTHORIZED"},
        {500, "INVALID_WORKFLOW", "RunningHub 创建任务失败 (code=500): INVALID_WORKFLOW"},
        {"0", "success", "RunningHub 创建任务失败 (code=0): success"},
        {"", "odd", "RunningHub 创建任务失败: odd"},
        {nullptr, "", "RunningHub 创建任务失败: 创建任务失败 (RunningHub code=None): unknown"},
    };
    for (const Case& c : cases) {
        const RunningHubAPIError error("创建任务失败 (RunningHub code=None): unknown", c.code, c.api_message, {});
        EXPECT_EQ(format_runninghub_business_error(error), c.text) << c.code;
    }
}

TEST(RhAnswers, LogSnippetsKeepCharactersAndCutAtTheLimit) {
    EXPECT_EQ(json_log_snippet(ordered_json{{"b", 1}, {"a", "证件照"}}), R"({"b":1,"a":"证件照"})");
    EXPECT_EQ(json_log_snippet("证件照背景", 3), R"("证件...)");
    EXPECT_EQ(json_log_snippet(std::string("\xff"), 10), "\"\xEF\xBF\xBD\"");  // not UTF-8: replaced
    EXPECT_EQ(json_log_snippet(ordered_json::array({1, 2}), 5), "[1,2]");
    EXPECT_EQ(json_log_snippet(ordered_json::array({1, 2}), 4), "[1,2...");
    EXPECT_EQ(first_characters("一二三", 2), "一二");
    EXPECT_EQ(kind_name(ordered_json::array()), "list");
    EXPECT_EQ(kind_name(1.5), "float");
    EXPECT_EQ(kind_name(nullptr), "NoneType");
    EXPECT_EQ(python_text(true), "True");
}

}  // namespace
}  // namespace fotaro::generation
