#pragma once
// One normalised view of a running RunningHub task for the task record and the
// interface: state, percentage, Chinese labels and the node at work. Where the
// cloud gives no percentage, one is estimated from the time the task has run.
#include "core/json_input.h"

#include <string>

namespace fotaro {

struct TaskProgress {
    std::string state;          // normalised state, may be empty
    int percent = 0;            // 0-100
    std::string status_label;   // short label, e.g. "处理中"
    std::string progress_text;  // longer text, e.g. "处理中 42% · upscale"
    std::string current_node;   // workflow node at work, or empty
    std::string raw_status;     // equal to state
};

// The view of a task answer (status or outputs). elapsed_seconds is how long
// the task has run (for the estimate); realtime_record is the record the
// realtime listener stored (null when there is none), whose percentage and node
// take precedence over the answer's.
TaskProgress extract_task_progress(const ordered_json& answer, double elapsed_seconds = 0,
                                   const ordered_json& realtime_record = nullptr);

namespace detail {

// The percentage of a task that gives none: rises linearly to 80 in the first
// two minutes, then to at most 86 in the next two, and is never below 3.
int estimate_percent(double elapsed_seconds);

}  // namespace detail
}  // namespace fotaro
