#pragma once
// The highest version a channel of the update store has verified, kept in one
// small file, so that an older genuine manifest replayed later (a freeze or
// rollback attack) is refused instead of offered as the latest.
#include <filesystem>
#include <optional>
#include <string>

namespace fotaro::update {

// Said when a verified manifest is older than one verified before.
inline constexpr const char* OLDER_MANIFEST_REFUSED = "已安装更新的版本，拒绝旧的更新清单";

// The file's version text (trimmed), or none when it is missing, unreadable or empty.
std::optional<std::string> remembered_version(const std::filesystem::path& file);
// Writes the version atomically; a failure is logged, never thrown.
void remember_version(const std::filesystem::path& file, const std::string& version);

}  // namespace fotaro::update
