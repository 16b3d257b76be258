/*
 * Table tests for reading a task's state. The first table feeds single values to
 * normalize_task_state, the second feeds whole JSON answers to extract_task_state, and a loop
 * after each table compares the result with the expected text. The rows do not depend on one
 * another, so a new case needs only a new row.
 */
#include "generation/task_state.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

// The rows settle what happens when a text holds tokens of two groups: "rerun done" has "run" as
// well as "done" and must come out as PROCESSING. The last rows cover values that are not text:
// null gives the empty text, while 2 and true are turned into text first and then follow the
// no-token path.
TEST(TaskState, NormalisationTakesTheFirstMatchingGroup) {
    struct Case {
        // A JSON value and not a string, so that a row can also hold null, a number or a boolean.
        ordered_json value;
        const char* state;
    } cases[] = {
        {"QUEUED", "QUEUED"},
        {"  pending ", "QUEUED"},
        {"等待中", "QUEUED"},
        {"排队", "QUEUED"},
        {"RUNNING", "PROCESSING"},
        {"task_not_finish", "PROCESSING"},  // processing comes before "finish"
        {"TASK_NOT_FINISH", "PROCESSING"},
        {"unfinished", "PROCESSING"},
        {"rerun done", "PROCESSING"},  // any text containing "run"
        {"运行中", "PROCESSING"},
        {"处理中", "PROCESSING"},
        {"success", "SUCCESS"},
        {"Completed", "SUCCESS"},
        {"完成", "SUCCESS"},
        {"成功", "SUCCESS"},
        {"FAILED", "FAILED"},
        {"error", "FAILED"},
        {"异常", "FAILED"},
        {"错误", "FAILED"},
        {"失败", "FAILED"},
        {"cancelled", "CANCELLED"},
        {"已取消", "CANCELLED"},
        {"queue error", "QUEUED"},     // group 1 before group 4
        {"finalizing", "FINALIZING"},  // no token: capitals
        {"  odd state ", "ODD STATE"},
        {"", ""},
        {"   ", ""},
        {nullptr, ""},
        {2, "2"},
        {true, "TRUE"},
    };
    // The dumped value names the failing row; its quotes tell the text "2" from the number 2.
    for (const auto& c : cases) EXPECT_EQ(detail::normalize_task_state(c.value), c.state) << c.value.dump();
}

// The rows are grouped by rule, and several of them set one rule against a later one. Code 805
// with the data text "RUNNING" gives PROCESSING because data is read first, while code 805 without
// such a text gives FAILED.
TEST(TaskState, ReadingOfAnswerShapes) {
    struct Case {
        // Kept as JSON source, so that the order of members and the difference between 0, 0.0 and
        // "0" stay visible in the row.
        const char* answer;
        // The empty text stands for an answer in which no state was found.
        const char* state;
    } cases[] = {
        // rule 1: a text answer
        {R"("running")", "PROCESSING"},
        // rule 2: data as bare text, before the code and msg
        {R"({"code": 0, "msg": "success", "data": "RUNNING"})", "PROCESSING"},
        {R"({"data": "QUEUED"})", "QUEUED"},
        {R"({"code": 0, "msg": "success", "data": "SUCCESS"})", "SUCCESS"},
        {R"({"code": 805, "data": "RUNNING"})", "PROCESSING"},
        {R"({"code": 0, "data": "   ", "status": "queued"})", "QUEUED"},
        // rule 3: a code other than 0 or "0"
        {R"({"code": 805, "msg": "APIKEY_INVALID"})", "FAILED"},
        {R"({"code": "805", "status": "RUNNING"})", "FAILED"},
        {R"({"code": "0", "status": "RUNNING"})", "PROCESSING"},
        {R"({"code": 0.0, "status": "RUNNING"})", "PROCESSING"},
        {R"({"code": false, "status": "RUNNING"})", "PROCESSING"},
        {R"({"code": null, "status": "RUNNING"})", "PROCESSING"},
        // rule 4: top-level members in their order, not document order
        {R"({"msg": "success", "status": "RUNNING"})", "PROCESSING"},
        {R"({"taskStatus": "FAILED", "state": "RUNNING"})", "FAILED"},
        {R"({"status": "", "reason": "任务失败"})", "FAILED"},
        {R"({"message": "排队中"})", "QUEUED"},
        {R"({"code": 0, "msg": "success", "data": [{"fileUrl": "https://x/a.png"}]})", "SUCCESS"},
        // a "success" message is the request's, a nested state member the task's
        {R"({"code": 0, "msg": "success", "data": {"status": "RUNNING"}})", "PROCESSING"},
        {R"({"code": 0, "message": "success", "data": {"taskState": "QUEUED", "msg": "x"}})", "QUEUED"},
        {R"({"msg": "success", "data": {"status": "SUCCESS", "progress": 1}})", "SUCCESS"},
        {R"({"msg": "success", "data": {"status": ""}})", "SUCCESS"},
        {R"({"msg": "failed", "data": {"status": "RUNNING"}})", "FAILED"},
        // rule 5: anywhere, by search name, in walk order
        {R"({"data": {"status": "RUNNING"}})", "PROCESSING"},
        {R"({"data": {"task_status": "已取消"}})", "CANCELLED"},
        {R"({"data": [{"Task-State": ""}, {"taskState": "queued"}]})", "QUEUED"},
        {R"([{"detail": {"status": "error"}}])", "FAILED"},
        {R"({"data": {"status": 3}})", "3"},
        // rule 6: nothing
        {R"({"data": {"fileUrl": "https://x/a.png"}})", ""},
        {"{}", ""},
        {"null", ""},
        {"12", ""},
    };
    for (const auto& c : cases) {
        // Parsing into ordered_json keeps the members in document order, on which the walk of rule
        // 5 depends. A malformed row makes parse throw, which ends the test before the rows after
        // it.
        EXPECT_EQ(detail::extract_task_state(ordered_json::parse(c.answer)), c.state) << c.answer;
    }
}

}  // namespace
}  // namespace fotaro
