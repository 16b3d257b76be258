#include "update/updater_core/health_wait.h"

#include "core/atomic_file.h"
#include "update/updater_core/updater_errors.h"

#include <chrono>
#include <optional>
#include <thread>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

struct HealthReading {
    std::optional<HealthAck> ack;  // set when it passed
    std::string reason;            // why it did not
};

// Why the record is no acknowledgement of this update, or "" when it is one.
std::string mismatch(const nlohmann::json& record, const HealthAck& ack, const std::string& update_id,
                     const std::string& version) {
    if (!record.is_object()) return "health payload is not an object";
    if (ack.update_id != update_id) return "health update_id mismatch";
    if (ack.version != version) return "health version mismatch";
    if (!ack.healthy) return "health flag is not true";
    return "";
}

HealthReading read_health(const fs::path& health_file, const std::string& update_id, const std::string& version) {
    std::error_code missing;
    if (!fs::exists(health_file, missing)) return {std::nullopt, "health file was not created"};
    try {
        if (fs::file_size(health_file) > MAX_HEALTH_FILE_BYTES)
            throw std::runtime_error("larger than " + std::to_string(MAX_HEALTH_FILE_BYTES) + " bytes");
        const nlohmann::json record = nlohmann::json::parse(read_file_bytes(health_file));
        const HealthAck ack = record.get<HealthAck>();
        std::string reason = mismatch(record, ack, update_id, version);
        if (reason.empty()) return {ack, ""};
        return {std::nullopt, reason};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string("health file is unreadable: ") + error.what()};
    }
}

}  // namespace

std::optional<HealthAck> read_health_ack(const fs::path& health_file, const std::string& update_id,
                                         const std::string& version) {
    return read_health(health_file, update_id, version).ack;
}

HealthAck wait_for_health(const fs::path& health_file, const std::string& update_id, const std::string& version,
                          double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::string reason = "health file was not created";
    while (std::chrono::steady_clock::now() < deadline) {
        HealthReading reading = read_health(health_file, update_id, version);
        if (reading.ack) return *reading.ack;
        reason = reading.reason;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw HealthCheckFailed(reason);
}

}  // namespace fotaro::updater
