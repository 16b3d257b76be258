#include "generation/task_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

TEST(TaskProgress, EstimateFromElapsedTime) {
    struct Case {
        double elapsed;
        int percent;
    } cases[] = {
        {0, 3},
        {-5, 3},
        {2, 3},
        {4.5, 3},
        {6, 4},
        {30, 20},
        {60, 40},
        {119, 79},
        {120, 80},
        {140, 81},
        {180, 83},
        {240, 86},
        {600, 86},
        {1e9, 86},
        {5.625, 4},  // 3.75 rounds to 4
        {3.75, 3},   // 2.5 rounds to the even 2, raised to 3
        {126, 80},   // 80.3
        {130, 80},   // 80.5 rounds to the even 80
        {150, 82},   // 81.5 rounds to the even 82
        {std::nan(""), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::estimate_percent(c.elapsed), c.percent) << c.elapsed;
}

struct ViewCase {
    const char* answer;
    double elapsed;
    const char* realtime;  // stored record as JSON text, "null" for none
    const char* state;
    int percent;
    const char* label;
    const char* text;
    const char* node;
};

TEST(TaskProgress, ViewOfAnswerShapes) {
    const ViewCase cases[] = {
        // states with a fixed percentage when the answer gives none
        {R"({"code": 0, "msg": "success", "data": "QUEUED"})", 50, "null", "QUEUED", 8, "排队中", "排队中", ""},
        {R"({"data": "FINALIZING"})", 0, "null", "FINALIZING", 98, "获取结果中", "云端已完成，正在获取结果图...", ""},
        {R"({"data": "SUCCESS"})", 0, "null", "SUCCESS", 100, "完成", "生成完成", ""},
        {R"({"code": 805, "msg": "任务失败"})", 0, "null", "FAILED", 0, "失败", "任务失败", ""},
        {R"({"data": {"status": "已取消"}})", 0, "null", "CANCELLED", 0, "已取消", "任务已取消", ""},
        // processing: estimated from the elapsed time, or read from the answer
        {R"({"code": 0, "msg": "success", "data": "RUNNING"})", 30, "null", "PROCESSING", 20, "处理中", "处理中 20%",
         ""},
        {R"({"data": "RUNNING"})", 180, "null", "PROCESSING", 83, "处理中", "处理中 83%", ""},
        {R"({"status": "running", "percent": "45%"})", 600, "null", "PROCESSING", 45, "处理中", "处理中 45%", ""},
        {R"({"data": {"status": "处理中", "progress": 0.5, "current_node": "KSampler"}})", 0, "null", "PROCESSING", 50,
         "处理中", "处理中 50%", "KSampler"},
        {R"({"status": "运行中", "progress": "1%"})", 0, "null", "PROCESSING", 1, "处理中", "处理中 1%", ""},
        // a stored realtime record takes precedence, with its node in the text
        {R"({"data": "RUNNING"})", 600, R"({"percent": 42, "node_name": "upscale"})", "PROCESSING", 42, "处理中",
         "处理中 42% · upscale", "upscale"},
        {R"({"status": "RUNNING", "percent": 90, "node": "Save"})", 0, R"({"percent": 1})", "PROCESSING", 1, "处理中",
         "处理中 1%", "Save"},
        {R"({"status": "RUNNING", "percent": 90})", 0, R"({"node_name": "no percent"})", "PROCESSING", 90, "处理中",
         "处理中 90%", ""},
        // the realtime percentage stands for any state
        {R"({"data": "QUEUED"})", 0, R"({"percent": 12})", "QUEUED", 12, "排队中", "排队中", ""},
        // failed tasks: the workflow node's report names the node
        {R"({"code": 805, "msg": "APIKEY_TASK_STATUS_ERROR", "data": {"failedReason": {"node_name": "KSampler",
            "exception_type": "OutOfMemoryError", "traceback": "Traceback (most recent call last): ..."}}})",
         0, "null", "FAILED", 0, "失败", "任务失败", "KSampler"},
        {R"({"code": 0, "msg": "success", "data": {"node_name": " VAE Decode ", "traceback": "..."},
            "status": "FAILED", "taskStatus": "FAILED"})",
         0, "null", "FAILED", 0, "失败", "任务失败", "VAE Decode"},
        // finished outputs, marked as such
        {R"({"code": 0, "msg": "success", "data": [{"fileUrl": "https://h/a.png", "fileType": "png",
            "taskCostTime": "35"}], "status": "SUCCESS", "taskStatus": "SUCCESS", "consume_coins": "12"})",
         0, "null", "SUCCESS", 100, "完成", "生成完成", ""},
        // no state but result addresses: success
        {R"({"data": [{"fileUrl": "https://h/a.png"}]})", 0, "null", "SUCCESS", 100, "完成", "生成完成", ""},
        // states outside the table
        {R"({"status": "paused"})", 0, "null", "PAUSED", 0, "PAUSED", "状态: PAUSED", ""},
        {R"({"data": {"fileUrl": "ftp://h/a.png"}})", 0, "null", "", 0, "未知", "状态: 未知", ""},
        {"null", 0, "null", "", 0, "未知", "状态: 未知", ""},
    };
    for (const auto& c : cases) {
        const TaskProgress view =
            extract_task_progress(ordered_json::parse(c.answer), c.elapsed, ordered_json::parse(c.realtime));
        EXPECT_EQ(view.state, c.state) << c.answer;
        EXPECT_EQ(view.raw_status, c.state) << c.answer;
        EXPECT_EQ(view.percent, c.percent) << c.answer;
        EXPECT_EQ(view.status_label, c.label) << c.answer;
        EXPECT_EQ(view.progress_text, c.text) << c.answer;
        EXPECT_EQ(view.current_node, c.node) << c.answer;
    }
}

TEST(TaskProgress, DefaultsAreNoElapsedTimeAndNoRealtimeRecord) {
    const TaskProgress view = extract_task_progress(ordered_json::parse(R"({"data": "RUNNING"})"));
    EXPECT_EQ(view.percent, 3);
    EXPECT_EQ(view.progress_text, "处理中 3%");
}

}  // namespace
}  // namespace fotaro
