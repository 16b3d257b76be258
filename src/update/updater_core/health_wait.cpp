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
    std::optional<nlohmann::json> record;  // set when it passed
    std::string reason;                    // why it did not
};

std::string mismatch(const nlohmann::json& record, const std::string& update_id, const std::string& version) {
    if (!record.is_object()) return "health payload is not an object";
    if (record.value("update_id", nlohmann::json()) != update_id) return "health update_id mismatch";
    if (record.value("version", nlohmann::json()) != version) return "health version mismatch";
    if (record.value("healthy", nlohmann::json()) != true) return "health flag is not true";
    return "";
}

HealthReading read_health(const fs::path& health_file, const std::string& update_id, const std::string& version) {
    std::error_code missing;
    if (!fs::exists(health_file, missing)) return {std::nullopt, "health file was not created"};
    try {
        if (fs::file_size(health_file) > MAX_HEALTH_FILE_BYTES)
            throw std::runtime_error("larger than " + std::to_string(MAX_HEALTH_FILE_BYTES) + " bytes");
        nlohmann::json record = nlohmann::json::parse(read_file_bytes(health_file));
        std::string reason = mismatch(record, update_id, version);
        if (reason.empty()) return {record, ""};
        return {std::nullopt, reason};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string("health file is unreadable: ") + error.what()};
    }
}

}  // namespace

nlohmann::json wait_for_health(const fs::path& health_file, const std::string& update_id, const std::string& version,
                               double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    std::string reason = "health file was not created";
    while (std::chrono::steady_clock::now() < deadline) {
        HealthReading reading = read_health(health_file, update_id, version);
        if (reading.record) return *reading.record;
        reason = reading.reason;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw HealthCheckFailed(reason);
}

}  // namespace fotaro::updater
