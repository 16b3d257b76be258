#include "external_editor/photoshop_config.h"

#include "core/atomic_file.h"
#include "core/json_input.h"
#include "core/storage.h"
#include "core/text.h"

namespace fotaro::external_editor {

namespace fs = std::filesystem;

std::string PhotoshopConfig::load() const {
    std::error_code error;
    const auto size = fs::file_size(file_, error);
    if (error || size > MAX_CONFIG_FILE_BYTES) return "";
    std::string text;
    try {
        text = read_file_bytes(file_);
    } catch (const std::exception&) {
        return "";
    }
    JsonInput<json> input = read_json_input<json>(text);
    if (input.status != JsonInputStatus::object) return "";
    auto path = input.value.find("path");
    if (path == input.value.end() || !path->is_string()) return "";
    return std::string(trim_white_space(path->get_ref<const std::string&>()));
}

void PhotoshopConfig::save(const std::string& path) const {
    const json document = {{"path", std::string(trim_white_space(path))}};
    // Text that is not UTF-8 (a file name from the disk) is kept readable, never refused.
    write_file_atomic(file_, document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

PhotoshopConfig photoshop_config() { return PhotoshopConfig(storage_paths().photoshop_config_file); }

}  // namespace fotaro::external_editor
