#include "core/config.h"

#include "core/atomic_file.h"
#include "core/json_input.h"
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
    std::string bytes;
    try {
        bytes = read_file_bytes(file, MAX_CONFIG_BYTES);
    } catch (const FileTooLarge&) {
        throw std::runtime_error("config.json is larger than " + std::to_string(MAX_CONFIG_BYTES >> 20) + " MiB");
    }
    JsonInput<ordered_json> input = read_json_input<ordered_json>(bytes);
    if (input.status == JsonInputStatus::not_object) {
        throw std::runtime_error("config.json does not hold a JSON object");
    }
    if (input.status != JsonInputStatus::object) {
        throw std::runtime_error("config.json is not valid JSON: " + input.problem);
    }
    return std::move(input.value);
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
