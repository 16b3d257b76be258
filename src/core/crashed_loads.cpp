#include "core/crashed_loads.h"

#include "core/atomic_file.h"
#include "core/logging.h"

#include <algorithm>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_RECORD_BYTES = 256 * 1024;

// The JSON in a small state file, or null when there is none or it is unreadable.
nlohmann::json read_record(const fs::path& file) {
    try {
        return nlohmann::json::parse(read_file_bytes(file, MAX_RECORD_BYTES), nullptr, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

CrashedLoads::CrashedLoads(fs::path folder, std::string kind) : folder_(std::move(folder)), kind_(std::move(kind)) {}

fs::path CrashedLoads::marker_file() const { return folder_ / (kind_ + "_loading.json"); }
fs::path CrashedLoads::list_file() const { return folder_ / (kind_ + "_disabled.json"); }

const std::vector<nlohmann::json>& CrashedLoads::crashed(
    const std::function<bool(const nlohmann::json&)>& still_current) {
    if (read_ || folder_.empty()) return crashed_;
    read_ = true;
    const nlohmann::json listed = read_record(list_file());
    nlohmann::json kept = nlohmann::json::array();
    if (listed.is_array())
        for (const nlohmann::json& record : listed)
            if (record.is_object() && still_current(record)) kept.push_back(record);
    const nlohmann::json marker = read_record(marker_file());
    if (marker.is_object() && still_current(marker) && std::find(kept.begin(), kept.end(), marker) == kept.end())
        kept.push_back(marker);
    try {
        if (kept != listed) write_file_atomic(list_file(), kept.dump());
    } catch (const std::exception& failure) {
        logger().warning(std::string("Crashed loads not recorded: ") + failure.what());
    }
    std::error_code ignored;
    fs::remove(marker_file(), ignored);
    crashed_.assign(kept.begin(), kept.end());
    return crashed_;
}

CrashedLoads::Marking CrashedLoads::mark(const nlohmann::json& record) const {
    if (folder_.empty()) return Marking({});
    try {
        fs::create_directories(folder_);
        write_file_atomic(marker_file(), record.dump());
    } catch (const std::exception& failure) {
        logger().warning(std::string("Load not marked: ") + failure.what());
        return Marking({});
    }
    return Marking(marker_file());
}

CrashedLoads::Marking::~Marking() {
    std::error_code ignored;
    if (!marker_.empty()) fs::remove(marker_, ignored);
}

}  // namespace fotaro
