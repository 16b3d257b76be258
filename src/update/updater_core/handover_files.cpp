#include "update/updater_core/handover_files.h"

#include <algorithm>
#include <climits>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

bool is_hex(const std::string& text, std::size_t length, bool lower_only) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [&](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
           });
}

const nlohmann::json& member(const nlohmann::json& job, const char* key) {
    auto found = job.find(key);
    if (found == job.end()) throw JobRefused(std::string("job key is missing: ") + key);
    return *found;
}

std::string text_member(const nlohmann::json& job, const char* key) {
    const nlohmann::json& value = member(job, key);
    if (!value.is_string()) throw JobRefused(std::string("job key must be text: ") + key);
    return value.get<std::string>();
}

fs::path path_member(const nlohmann::json& job, const char* key) {
    fs::path path = text_member(job, key);
    if (!path.is_absolute()) throw JobRefused(std::string("job path must be absolute: ") + key);
    return path;
}

int pid_member(const nlohmann::json& job, const char* key) {
    const nlohmann::json& value = member(job, key);
    if (!value.is_number_integer()) throw JobRefused(std::string("job key must be an integer: ") + key);
    long long pid = value.get<long long>();
    if (pid <= 0 || pid > INT_MAX) throw JobRefused(std::string("job key is not a process id: ") + key);
    return static_cast<int>(pid);
}

template <class T>
void take_if(const nlohmann::json& record, const char* key, bool (nlohmann::json::*has_type)() const noexcept,
             std::optional<T>& field) {
    auto found = record.find(key);
    if (found != record.end() && ((*found).*has_type)()) field = found->get<T>();
}

}  // namespace

void to_json(nlohmann::json& json, const UpdateJob& job) {
    json = {
        {"candidate", job.candidate.string()},
        {"expected_sha256", job.expected_sha256},
        {"installed_exe", job.installed_exe.string()},
        {"mode", "replace"},
        {"parent_pid", job.parent_pid},
        {"temp_dir", job.temp_dir.string()},
        {"update_id", job.update_id},
        {"version", job.version},
    };
}

void from_json(const nlohmann::json& json, UpdateJob& job) {
    if (!json.is_object()) throw JobRefused("job file is not a JSON object");
    if (text_member(json, "mode") != "replace") throw JobRefused("job mode must be \"replace\"");
    job.candidate = path_member(json, "candidate");
    job.expected_sha256 = text_member(json, "expected_sha256");
    if (!is_hex(job.expected_sha256, 64, false)) throw JobRefused("job expected_sha256 is not a SHA-256 digest");
    job.installed_exe = path_member(json, "installed_exe");
    job.parent_pid = pid_member(json, "parent_pid");
    job.temp_dir = path_member(json, "temp_dir");
    job.update_id = text_member(json, "update_id");
    if (!is_hex(job.update_id, 32, true)) throw JobRefused("job update_id is not 32 lower-case hex digits");
    job.version = text_member(json, "version");
}

void to_json(nlohmann::json& json, const HealthAck& ack) {
    json = {{"healthy", ack.healthy}};
    if (ack.pid) json["pid"] = *ack.pid;
    if (ack.update_id) json["update_id"] = *ack.update_id;
    if (ack.version) json["version"] = *ack.version;
}

void from_json(const nlohmann::json& json, HealthAck& ack) {
    ack = HealthAck{};
    if (!json.is_object()) return;
    std::optional<bool> healthy;
    take_if(json, "healthy", &nlohmann::json::is_boolean, healthy);
    ack.healthy = healthy.value_or(false);
    take_if(json, "pid", &nlohmann::json::is_number_integer, ack.pid);
    take_if(json, "update_id", &nlohmann::json::is_string, ack.update_id);
    take_if(json, "version", &nlohmann::json::is_string, ack.version);
}

std::string handover_file_text(const nlohmann::json& record) {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fotaro::updater
