#include "generation/task_progress.h"

#include "generation/progress_fields.h"
#include "generation/realtime_progress.h"
#include "generation/result_urls.h"
#include "generation/task_state.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace fotaro {
namespace {

std::string read_state(const ordered_json& answer) {
    std::string state = detail::extract_task_state(answer);
    if (state.empty() && !get_result_urls(answer).empty()) state = TASK_SUCCESS;
    return state;
}

int percent_without_report(const std::string& state, double elapsed_seconds) {
    if (state == TASK_SUCCESS) return 100;
    if (state == "FINALIZING") return 98;
    if (state == TASK_QUEUED) return 8;
    if (state == TASK_PROCESSING || state == "RUNNING") return detail::estimate_percent(elapsed_seconds);
    return 0;
}

void set_texts(TaskProgress& progress, const std::string& realtime_node) {
    const std::string& state = progress.state;
    if (state == TASK_QUEUED) {
        progress.status_label = progress.progress_text = "排队中";
    } else if (state == TASK_PROCESSING || state == "RUNNING") {
        progress.status_label = "处理中";
        progress.progress_text = "处理中 " + std::to_string(progress.percent) + "%";
        if (!realtime_node.empty()) progress.progress_text += " · " + realtime_node;
    } else if (state == "FINALIZING") {
        progress.status_label = "获取结果中";
        progress.progress_text = "云端已完成，正在获取结果图...";
    } else if (state == TASK_SUCCESS) {
        progress.status_label = "完成";
        progress.progress_text = "生成完成";
    } else if (state == TASK_FAILED) {
        progress.status_label = "失败";
        progress.progress_text = "任务失败";
    } else if (state == TASK_CANCELLED) {
        progress.status_label = "已取消";
        progress.progress_text = "任务已取消";
    } else {
        progress.status_label = state.empty() ? "未知" : state;
        progress.progress_text = "状态: " + progress.status_label;
    }
}

}  // namespace

namespace detail {

int estimate_percent(double elapsed_seconds) {
    const double e = elapsed_seconds > 0 ? elapsed_seconds : 0;  // also for NaN
    double estimate = std::min(e / 120 * 80, 80.0);
    if (e > 120) estimate += std::min((e - 120) / 120 * 6, 6.0);
    // nearbyint follows the default rounding mode: nearest, ties to even.
    return std::max(3, static_cast<int>(std::nearbyint(estimate)));
}

}  // namespace detail

TaskProgress extract_task_progress(const ordered_json& answer, double elapsed_seconds,
                                   const ordered_json& realtime_record) {
    TaskProgress progress;
    progress.state = read_state(answer);
    progress.raw_status = progress.state;
    const std::optional<RealtimeProgress> realtime = read_stored_realtime_progress(realtime_record);
    std::optional<int> percent =
        realtime ? std::optional<int>(realtime->percent) : detail::extract_real_percent(answer);
    progress.percent = percent ? *percent : percent_without_report(progress.state, elapsed_seconds);
    const std::string realtime_node = realtime ? realtime->node_name : "";
    set_texts(progress, realtime_node);
    progress.current_node = realtime_node.empty() ? detail::extract_current_node(answer) : realtime_node;
    return progress;
}

}  // namespace fotaro
