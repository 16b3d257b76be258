#pragma once
// The internal arguments the updater starts a new version with, and the new
// version's acknowledgement: a health file that tells the waiting updater the
// new executable started and carries the version it was meant to be.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fotaro::update {

// --post-update <update id>, --expected-version <version>, --health-file <path>
// and the flag --rollback-notice (accepted, no effect); anything else is ignored.
struct InternalUpdateArgs {
    std::optional<std::string> post_update;
    std::optional<std::string> expected_version;
    std::optional<std::string> health_file;
    bool rollback_notice = false;
};
// The internal options above that take a value: their values are never photos
// or other arguments of the program.
inline constexpr std::array<std::string_view, 3> INTERNAL_OPTIONS_WITH_VALUE = {"--post-update", "--expected-version",
                                                                                "--health-file"};
InternalUpdateArgs parse_internal_update_args(const std::vector<std::string>& args);

// True when both name the same release: each side, trimmed and split at ".",
// has one to three all-digit parts, filled with zeros to three numbers
// ("3.17" matches "3.17.0"; "3.17-beta" matches nothing).
bool same_release_version(std::string_view a, std::string_view b);

// Writes the health file {"healthy", "pid", "update_id", "version"} atomically
// when all three values are given and not empty and the expected version is
// `current_version`; true when it was written. Throws std::runtime_error when
// the file cannot be written.
bool acknowledge_post_update(const InternalUpdateArgs& args, std::string_view current_version);

}  // namespace fotaro::update
