#include "core/config.h"

#include "core/atomic_file.h"
#include "core/storage.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace fotaro {
namespace {
std::recursive_mutex config_mutex;
}

ordered_json load_config() {
    std::lock_guard lock(config_mutex);
    const auto& file = storage_paths().config_file;
    if (!std::filesystem::exists(file)) return ordered_json::object();
    ordered_json config = ordered_json::parse(read_file_bytes(file));
    if (!config.is_object()) throw std::runtime_error("config.json does not hold a JSON object");
    return config;
}

void save_config(const ordered_json& config) {
    std::lock_guard lock(config_mutex);
    // Written through a temporary file so a crash never leaves half a file.
    write_file_atomic(storage_paths().config_file, config.dump(2, ' ', /*ensure_ascii=*/false));
}

void update_config(const std::function<void(ordered_json&)>& change) {
    std::lock_guard lock(config_mutex);
    ordered_json config = load_config();
    change(config);
    save_config(config);
}

}  // namespace fotaro
