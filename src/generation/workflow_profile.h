#pragma once
// The workflow profile: which RunningHub address and workflow generation runs
// on, the instance type, and which node and field of the workflow receives each
// input (the photo, the prompts, the background, the switches, the resolution,
// the seed). workflow_profile.json in the settings folder, a validated store
// (core/settings_file.h); an empty address or workflow id means the deployment's
// (deployment.json). The default mapping is the shipped workflow's node table,
// so a deployment on that workflow needs no profile at all.
#include "core/errors.h"
#include "core/json_input.h"
#include "core/settings_file.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fotaro::generation {

class WorkflowProfileError : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// The inputs a workflow node can receive, in the order the create sends them.
inline constexpr const char* WORKFLOW_ROLES[] = {"photo",      "clothing", "hairstyle",   "extra",
                                                 "bg_color",   "refine",   "consistency", "amount",
                                                 "resolution", "seed",     "bg_mode",     "bg_color2"};

struct NodeField {
    std::string node_id;
    std::string field_name;
};

struct WorkflowProfile {
    std::string base_url;                    // https; the deployment's when empty in the file
    std::string workflow_id;                 // 19 digits; the deployment's when empty in the file
    std::string instance_type;               // "", "plus" or "standard"; empty: the task's choice
    std::map<std::string, NodeField> nodes;  // by role, every role present
};

json default_workflow_profile();

// The normalised profile (missing roles take their default); throws
// WorkflowProfileError with the user's text.
json validate_workflow_profile(const json& value);

// Any thread.
class WorkflowProfileStore {
public:
    explicit WorkflowProfileStore(const std::filesystem::path& settings_dir);
    json load();
    json save(const json& payload);

private:
    SettingsFile file_;
};

// The profile in force (read from the settings folder of this run), with the
// deployment's address and workflow filled in where the file leaves them empty.
WorkflowProfile workflow_profile();

// Throws WorkflowProfileError naming the first mapped node or field the
// workflow's API JSON (node id -> {class_type, inputs, _meta}) does not have.
void check_profile_against_workflow(const json& profile, const ordered_json& prompt);

// The workflow's nodes for the interface: [{id, class_type, title, fields}].
json list_workflow_nodes(const ordered_json& prompt);

// A mapping proposed from node types, field names and titles; roles nothing
// fits keep the default mapping.
json propose_workflow_mapping(const ordered_json& prompt);

}  // namespace fotaro::generation
