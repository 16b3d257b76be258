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
    std::string admin_server_url;     // the administration server's base address
    std::string checkin_page_url;     // RunningHub check-in page, with its inviteCode
    std::string key_tutorial_url;     // the API-key tutorial document
};

// Loaded once from <base path>/deployment.json; throws when the file is
// missing or lacks a setting.
const DeploymentSettings& deployment_settings();

// Tests only: use these settings instead of the file (none: read the file again).
void set_deployment_settings_for_tests(std::optional<DeploymentSettings> settings);

}  // namespace fotaro
