#pragma once
// Deployment settings: the addresses this installation talks to, read from
// deployment.json beside the program. The values shipped in the repository are
// placeholders; a deployment (or a test) supplies its own file.
#include <optional>
#include <string>

namespace fotaro {

struct DeploymentSettings {
    std::string runninghub_base_url;  // https, no trailing slash
    std::string workflow_id;          // 19 decimal digits
    // The three below may be empty: not configured, and then never requested.
    std::string admin_server_url;  // the administration server's base address
    std::string checkin_page_url;  // RunningHub check-in page, with its inviteCode
    std::string key_tutorial_url;  // the API-key tutorial document
};

// The settings in force, a copy (any thread). Loaded once from
// <base path>/deployment.json; throws when the file is missing or lacks a setting.
DeploymentSettings deployment_settings();

// Tests only: settings is in force while the object lives; its end puts back
// what was in force before (when nothing was, the file is read on next use).
// Overrides nest; create and destroy on one thread, innermost first.
class ScopedDeploymentSettings {
public:
    explicit ScopedDeploymentSettings(DeploymentSettings settings);
    ~ScopedDeploymentSettings();
    ScopedDeploymentSettings(const ScopedDeploymentSettings&) = delete;
    ScopedDeploymentSettings& operator=(const ScopedDeploymentSettings&) = delete;

private:
    std::optional<DeploymentSettings> previous_;
};

// For a program that points itself elsewhere for its whole run (the demo, the
// benchmarks): these settings from now on. Tests use ScopedDeploymentSettings.
void set_deployment_settings_for_tests(DeploymentSettings settings);

}  // namespace fotaro
