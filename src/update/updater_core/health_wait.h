#pragma once
// Waiting for the new version's acknowledgement: a JSON object it writes to the
// health file once it has started.
#include "update/updater_core/handover_files.h"

#include <filesystem>
#include <optional>
#include <string>

namespace fotaro::updater {

// A health file larger than this is not an acknowledgement.
inline constexpr std::uintmax_t MAX_HEALTH_FILE_BYTES = 64 * 1024;

// Reads the health file every 0.1 seconds until it holds an object with this
// `update_id`, this `version` (compared as text) and `healthy` exactly true, and
// answers that acknowledgement. At the deadline throws HealthCheckFailed with the latest
// reason ("health file was not created", "health payload is not an object", ...).
// The acknowledgement the health file holds now, or none (without waiting).
std::optional<HealthAck> read_health_ack(const std::filesystem::path& health_file, const std::string& update_id,
                                         const std::string& version);

HealthAck wait_for_health(const std::filesystem::path& health_file, const std::string& update_id,
                          const std::string& version, double timeout_seconds);

}  // namespace fotaro::updater
