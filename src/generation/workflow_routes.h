#pragma once
// The 工作流 settings page's routes: the stored workflow profile, a workflow's
// nodes with a proposed mapping (fetched by "Get Workflow JSON" with the active
// key), and saving a profile once every mapped node and field exists in the
// workflow.
#include "core/http_frame.h"

namespace fotaro::generation {

void register_workflow_routes(HttpFrame& frame);

}  // namespace fotaro::generation
