#pragma once
// photoshop.json: the editor path the user chose, {"path": text}.
#include <filesystem>
#include <string>

namespace fotaro::external_editor {

// Larger configuration files are not read.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_BYTES = 65536;

class PhotoshopConfig {
public:
    explicit PhotoshopConfig(std::filesystem::path file) : file_(std::move(file)) {}

    // The saved path, trimmed; "" when the file is missing, unreadable,
    // malformed, too large, or its path is not text.
    std::string load() const;
    // Writes {"path": trimmed path} atomically (keys sorted, UTF-8 as it is,
    // line feeds). Throws std::runtime_error when it cannot be written.
    void save(const std::string& path) const;

private:
    std::filesystem::path file_;
};

// The configuration in the program's writable folder.
PhotoshopConfig photoshop_config();

}  // namespace fotaro::external_editor
