#pragma once
// The simulator's demo mode, for trying the whole job offline: any key of ten
// or more characters has a balance; a task runs for a set time while its
// realtime channel names the workflow's steps in Chinese; its one result is
// made from the uploaded photo by make_demo_result with the background the
// create asked for. Cancels and a full queue behave as without it.
#include "demo_result.h"
#include "runninghub_sim.h"

#include <chrono>
#include <string>
#include <vector>

namespace fotaro::runninghub_sim {

inline constexpr std::chrono::milliseconds DEMO_TASK_TIME{15000};
inline constexpr const char* DEMO_COINS = "1000";

// The workflow's steps as the realtime channel names them, in order.
const std::vector<std::string>& demo_node_names();

// Queued for a tenth of task_time, running for the rest, then done with one image.
TaskScript demo_task_script(std::chrono::milliseconds task_time);
// One progress message per step, spread over the run, then a close.
RealtimeScript demo_realtime_script(std::chrono::milliseconds task_time);
// The background and size a create's nodeInfoList asks for (336 主色, 模式 and
// 辅色, 115 resolution); what it lacks keeps DemoOptions' defaults, and the
// size is held within DEMO_MIN_LONG_SIDE..DEMO_MAX_LONG_SIDE.
DemoOptions demo_options_of(const ordered_json& node_rows);

// Puts simulator into demo mode. Starts libvips when it has not started;
// throws std::runtime_error when it cannot.
void start_demo_mode(Simulator& simulator, std::chrono::milliseconds task_time = DEMO_TASK_TIME);

}  // namespace fotaro::runninghub_sim
