#pragma once
// The static-update logger: warnings of the update manager, its sources and the
// backend patch loader go to standard error only, never to app.log.
#include "core/logging.h"

namespace fotaro::update {

Logger& update_log();

}  // namespace fotaro::update
