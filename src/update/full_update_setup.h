#pragma once
// The application's one full-update service, set up at start-up from the
// deployment, the environment and the shipped public key.
#include "update/update_service.h"

#include <memory>

namespace fotaro::update {

// Builds the service for this installation. Without a public key it logs
// "Full update service disabled: ..." and gives null; any other failure logs
// "Full update service unavailable: ..." and gives null. Never throws.
std::shared_ptr<UpdateService> create_full_update_service();

// Sets up the process-wide service once (later calls do nothing).
void start_full_update_service();
// The process-wide service, or null when there is none. Any thread.
std::shared_ptr<UpdateService> full_update_service();

}  // namespace fotaro::update
