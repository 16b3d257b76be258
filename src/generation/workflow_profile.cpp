#include "generation/workflow_profile.h"

#include "core/deployment.h"
#include "core/storage.h"
#include "generation/json_fields.h"

#include <algorithm>
#include <map>

namespace fotaro::generation {
namespace {

constexpr std::size_t MAX_FIELD_NAME_CHARACTERS = 64;
constexpr std::size_t MAX_BASE_URL_BYTES = 200;

// The shipped workflow's node table.
const std::map<std::string, NodeField>& default_nodes() {
    static const std::map<std::string, NodeField> nodes = {
        {"photo", {"35", "image"}},     {"clothing", {"284", "提示词输出"}}, {"hairstyle", {"294", "提示词输出"}},
        {"extra", {"195", "text"}},     {"bg_color", {"336", "主色"}},       {"refine", {"318", "开关"}},
        {"consistency", {"317", "值"}}, {"amount", {"233", "amount"}},       {"resolution", {"115", "resolution"}},
        {"seed", {"45", "seed"}},       {"bg_mode", {"336", "模式"}},        {"bg_color2", {"336", "辅色"}},
    };
    return nodes;
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t characters(const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::string text_member(const json& value, const char* name, const std::string& what) {
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) return "";
    if (!found->is_string()) throw WorkflowProfileError(what + "必须是文本");
    return trim_blanks(found->get<std::string>());
}

json node_json(const NodeField& node) { return {{"nodeId", node.node_id}, {"fieldName", node.field_name}}; }

NodeField node_of(const json& value, const std::string& role) {
    if (!value.is_object()) throw WorkflowProfileError("节点映射 " + role + " 必须是对象");
    NodeField node{text_member(value, "nodeId", "节点 ID"), text_member(value, "fieldName", "字段名")};
    if (!all_digits(node.node_id) || node.node_id.size() > 10) {
        throw WorkflowProfileError("节点映射 " + role + " 的节点 ID 必须是数字");
    }
    if (node.field_name.empty() || characters(node.field_name) > MAX_FIELD_NAME_CHARACTERS) {
        throw WorkflowProfileError("节点映射 " + role + " 的字段名不能为空且不超过 64 个字符");
    }
    return node;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.find(word) != std::string::npos; });
}

std::string title_of(const ordered_json& node) {
    const ordered_json meta = node.value("_meta", ordered_json::object());
    return meta.is_object() ? meta.value("title", std::string()) : std::string();
}

}  // namespace

json default_workflow_profile() {
    json nodes = json::object();
    for (const auto& [role, node] : default_nodes()) nodes[role] = node_json(node);
    return {{"base_url", ""}, {"workflow_id", ""}, {"instance_type", ""}, {"nodes", nodes}};
}

json validate_workflow_profile(const json& value) {
    if (!value.is_object()) throw WorkflowProfileError("工作流设置必须是对象");
    const std::string base_url = text_member(value, "base_url", "RunningHub 地址");
    if (!base_url.empty() && (base_url.rfind("https://", 0) != 0 || base_url.size() > MAX_BASE_URL_BYTES ||
                              base_url.find_first_of(" \t\r\n?#") != std::string::npos)) {
        throw WorkflowProfileError("RunningHub 地址必须是 https:// 开头的网址");
    }
    const std::string workflow_id = text_member(value, "workflow_id", "工作流 ID");
    if (!workflow_id.empty() && (!all_digits(workflow_id) || workflow_id.size() != 19)) {
        throw WorkflowProfileError("工作流 ID 必须是 19 位数字");
    }
    const std::string instance = lower(text_member(value, "instance_type", "实例类型"));
    if (!instance.empty() && instance != "plus" && instance != "standard") {
        throw WorkflowProfileError("实例类型只能是 plus 或 standard");
    }
    const json given = value.value("nodes", json::object());
    if (!given.is_object()) throw WorkflowProfileError("节点映射必须是对象");
    json nodes = json::object();
    for (const char* role : WORKFLOW_ROLES) {
        const auto found = given.find(role);
        nodes[role] = node_json(found == given.end() ? default_nodes().at(role) : node_of(*found, role));
    }
    for (const auto& [role, ignored] : given.items()) {
        if (!nodes.contains(role)) throw WorkflowProfileError("未知的节点映射: " + role);
    }
    std::string trimmed = base_url;
    while (trimmed.ends_with('/')) trimmed.pop_back();
    return {{"base_url", trimmed}, {"workflow_id", workflow_id}, {"instance_type", instance}, {"nodes", nodes}};
}

WorkflowProfileStore::WorkflowProfileStore(const std::filesystem::path& settings_dir)
    : file_(settings_dir / "workflow_profile.json", validate_workflow_profile, sorted_settings_text) {}

json WorkflowProfileStore::load() {
    std::lock_guard lock(file_.mutex());
    StoredContent main = file_.read(file_.path());
    if (main.state == ReadState::valid) return main.value;
    if (main.state == ReadState::missing) return default_workflow_profile();
    StoredContent backup = file_.read(file_.backup_path());
    return backup.state == ReadState::valid ? backup.value : default_workflow_profile();
}

json WorkflowProfileStore::save(const json& payload) { return file_.save(payload); }

WorkflowProfile workflow_profile() {
    const json stored = WorkflowProfileStore(storage_paths().settings_dir).load();
    const DeploymentSettings deployment = deployment_settings();
    WorkflowProfile profile;
    profile.base_url = stored.value("base_url", "");
    if (profile.base_url.empty()) profile.base_url = deployment.runninghub_base_url;
    profile.workflow_id = stored.value("workflow_id", "");
    if (profile.workflow_id.empty()) profile.workflow_id = deployment.workflow_id;
    profile.instance_type = stored.value("instance_type", "");
    for (const auto& [role, node] : stored["nodes"].items()) {
        profile.nodes[role] = {node.value("nodeId", ""), node.value("fieldName", "")};
    }
    return profile;
}

void check_profile_against_workflow(const json& profile, const ordered_json& prompt) {
    const json normalised = validate_workflow_profile(profile);
    for (const char* role : WORKFLOW_ROLES) {
        const json& node = normalised["nodes"][role];
        const std::string id = node["nodeId"], field = node["fieldName"];
        const auto found = prompt.find(id);
        if (found == prompt.end() || !found->is_object()) {
            throw WorkflowProfileError("工作流中没有节点 " + id + "（" + role + "），请重新选择");
        }
        const ordered_json inputs = found->value("inputs", ordered_json::object());
        if (!inputs.is_object() || !inputs.contains(field)) {
            throw WorkflowProfileError("节点 " + id + " 没有字段 " + field + "（" + role + "），请重新选择");
        }
    }
}

json list_workflow_nodes(const ordered_json& prompt) {
    json nodes = json::array();
    for (const auto& [id, node] : prompt.items()) {
        if (!node.is_object()) continue;
        json fields = json::array();
        const ordered_json inputs = node.value("inputs", ordered_json::object());
        if (inputs.is_object()) {
            for (const auto& [name, ignored] : inputs.items()) fields.push_back(name);
        }
        nodes.push_back(
            {{"id", id}, {"class_type", node.value("class_type", "")}, {"title", title_of(node)}, {"fields", fields}});
    }
    return nodes;
}

json propose_workflow_mapping(const ordered_json& prompt) {
    json proposal = default_workflow_profile()["nodes"];
    json taken = json::object();
    const auto take = [&](const char* role, const std::string& id, const std::string& field) {
        if (taken.contains(role)) return;
        proposal[role] = {{"nodeId", id}, {"fieldName", field}};
        taken[role] = true;
    };
    for (const auto& [id, node] : prompt.items()) {
        if (!node.is_object()) continue;
        const std::string type = lower(node.value("class_type", ""));
        const std::string title = lower(title_of(node));
        const ordered_json inputs = node.value("inputs", ordered_json::object());
        if (!inputs.is_object()) continue;
        for (const auto& [field, ignored] : inputs.items()) {
            const std::string name = lower(field);
            if (field == "image" && contains_any(type, {"loadimage"})) take("photo", id, field);
            if (name == "seed" || name == "noise_seed") take("seed", id, field);
            if (name == "resolution") take("resolution", id, field);
            if (name == "amount") take("amount", id, field);
            if (field == "主色") take("bg_color", id, field);
            if (field == "模式") take("bg_mode", id, field);
            if (field == "辅色") take("bg_color2", id, field);
            if (field == "开关" || contains_any(title, {"精修", "refine"})) take("refine", id, field);
            if (field == "值" || contains_any(title, {"一致", "consisten"})) take("consistency", id, field);
            if (contains_any(title, {"服装", "衣", "cloth"})) take("clothing", id, field);
            if (contains_any(title, {"发型", "hair"})) take("hairstyle", id, field);
            if (name == "text" && contains_any(title, {"附加", "extra", "prompt", "提示"})) take("extra", id, field);
        }
    }
    return proposal;
}

}  // namespace fotaro::generation
