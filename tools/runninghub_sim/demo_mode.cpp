#include "demo_mode.h"

#include <vips/vips8>

#include <algorithm>
#include <stdexcept>

namespace fotaro::runninghub_sim {

const std::vector<std::string>& demo_node_names() {
    static const std::vector<std::string> names = {"加载图像", "换装", "发型", "背景替换", "高清放大"};
    return names;
}

TaskScript demo_task_script(std::chrono::milliseconds task_time) {
    const std::chrono::milliseconds queued = std::max(task_time / 10, std::chrono::milliseconds(1));
    TaskScript script;
    script.steps = {{"QUEUED", 1, queued},
                    {"RUNNING", 1, std::max(task_time - queued, std::chrono::milliseconds(1))},
                    {"SUCCESS", 1, {}}};
    script.images = 1;
    return script;
}

// The message for step i of n lands in the middle of its share of the run.
RealtimeScript demo_realtime_script(std::chrono::milliseconds task_time) {
    const std::vector<std::string>& names = demo_node_names();
    const std::chrono::milliseconds queued = task_time / 10;
    const std::chrono::milliseconds share = (task_time - queued) / names.size();
    RealtimeScript script;
    script.frames.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ordered_json message = {{"type", "progress"},
                                      {"data", {{"nodeName", names[i]}, {"percent", (i + 0.5) / names.size()}}}};
        script.frames.push_back({RealtimeFrameKind::text, message.dump(), 1, i == 0 ? queued + share / 2 : share});
    }
    script.end = RealtimeEnd::close;
    return script;
}

DemoOptions demo_options_of(const ordered_json& node_rows) {
    DemoOptions options;
    if (!node_rows.is_array()) return options;
    for (const ordered_json& row : node_rows) {
        if (!row.is_object()) continue;
        const ordered_json node = row.value("nodeId", ordered_json()), field = row.value("fieldName", ordered_json());
        const ordered_json value = row.value("fieldValue", ordered_json());
        if (node == "336" && value.is_string()) {
            const std::string text = value.get<std::string>();
            if (field == "主色") options.main_colour = text;
            if (field == "模式") options.bg_mode = text;
            if (field == "辅色") options.second_colour = text;
        }
        if (node == "115" && field == "resolution" && value.is_number_integer()) {
            options.long_side =
                int(std::clamp<long long>(value.get<long long>(), DEMO_MIN_LONG_SIDE, DEMO_MAX_LONG_SIDE));
        }
    }
    return options;
}

void start_demo_mode(Simulator& simulator, std::chrono::milliseconds task_time) {
    if (VIPS_INIT("runninghub-sim") != 0) throw std::runtime_error("libvips did not start");
    simulator.open_accounts(DEMO_COINS);
    simulator.set_script(demo_task_script(task_time));
    simulator.set_realtime_script(demo_realtime_script(task_time));
    simulator.set_result_maker([](const std::string& photo, const ordered_json& node_rows) {
        return make_demo_result(photo, demo_options_of(node_rows));
    });
}

}  // namespace fotaro::runninghub_sim
