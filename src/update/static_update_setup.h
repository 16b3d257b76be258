#pragma once
// The application's one static update manager, set up at start-up: the update
// server (product "fotaro") then the installation's updates/ folder as
// sources, the shipped public key, the update store in the settings folder.
// It is what the static router and the active version ask.
#include "update/update_manager.h"

#include <memory>

namespace fotaro::update {

// Sets up the process-wide manager once (later calls do nothing) and plugs it
// into the static router and the active version. A missing key is logged as a
// warning and leaves the manager without one. Never throws.
void start_static_update_manager();
// The process-wide manager, or null before start-up. Any thread.
std::shared_ptr<UpdateManager> static_update_manager();

}  // namespace fotaro::update
