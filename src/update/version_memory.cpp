#include "update/version_memory.h"

#include "core/atomic_file.h"
#include "core/text.h"
#include "update/update_log.h"

#include <fstream>

namespace fotaro::update {
namespace {
constexpr std::size_t MAX_VERSION_BYTES = 256;
}  // namespace

std::optional<std::string> remembered_version(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_VERSION_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string version(trim_white_space(text));
    if (version.empty()) return std::nullopt;
    return version;
}

void remember_version(const std::filesystem::path& file, const std::string& version) {
    try {
        std::filesystem::create_directories(file.parent_path());
        write_file_atomic(file, version);
    } catch (const std::exception& error) {
        update_log().warning("Cannot remember the verified version " + version + ": " + error.what());
    }
}

}  // namespace fotaro::update
