#include "core/deployment.h"

#include "core/atomic_file.h"
#include "core/json_input.h"
#include "core/mutex.h"
#include "core/storage.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace fotaro {
namespace {

Mutex settings_mutex;
std::optional<DeploymentSettings> loaded GUARDED_BY(settings_mutex);

std::string required_text(const json& document, const char* key) {
    auto found = document.find(key);
    if (found == document.end() || !found->is_string() || found->get<std::string>().empty())
        throw std::runtime_error(std::string("deployment.json lacks ") + key);
    return found->get<std::string>();
}

// A setting that may be empty: an empty address means "not configured", and
// nothing is ever requested for it.
std::string optional_text(const json& document, const char* key) {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) return "";
    if (!found->is_string()) throw std::runtime_error(std::string("deployment.json: ") + key + " is not text");
    std::string value = found->get<std::string>();
    while (value.ends_with('/')) value.pop_back();
    return value;
}

// Base addresses get paths appended, so they keep no trailing slash.
std::string base_address(const json& document, const char* key) {
    std::string value = required_text(document, key);
    while (value.ends_with('/')) value.pop_back();
    return value;
}

DeploymentSettings read_settings() {
    JsonInput<json> input = read_json_input<json>(read_file_bytes(get_base_path() / "deployment.json"));
    if (!input.well_formed()) throw std::runtime_error("deployment.json is not valid JSON: " + input.problem);
    const json& document = input.value;
    DeploymentSettings settings;
    settings.runninghub_base_url = base_address(document, "runninghub_base_url");
    settings.workflow_id = required_text(document, "workflow_id");
    settings.admin_server_url = optional_text(document, "admin_server_url");
    settings.checkin_page_url = optional_text(document, "checkin_page_url");
    settings.key_tutorial_url = optional_text(document, "key_tutorial_url");
    return settings;
}

}  // namespace

DeploymentSettings deployment_settings() {
    MutexLock lock(settings_mutex);
    if (!loaded) loaded = read_settings();
    return *loaded;
}

ScopedDeploymentSettings::ScopedDeploymentSettings(DeploymentSettings settings) {
    MutexLock lock(settings_mutex);
    previous_ = std::exchange(loaded, std::move(settings));
}

ScopedDeploymentSettings::~ScopedDeploymentSettings() {
    MutexLock lock(settings_mutex);
    loaded = std::move(previous_);
}

void set_deployment_settings_for_tests(DeploymentSettings settings) {
    MutexLock lock(settings_mutex);
    loaded = std::move(settings);
}

}  // namespace fotaro
