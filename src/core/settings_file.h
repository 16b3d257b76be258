#pragma once
// One settings store on disk: a JSON file and the backup of its last valid
// content, both checked by the store's validator on every read. Nothing is
// kept in memory; every load reads the file again.
//
// Saving validates first (nothing is written when that fails), then copies the
// current file, when it is valid, to the backup, then replaces the file
// atomically (a temporary file forced to disk, then renamed), so a crash leaves
// the old or the new content, never a mixture.
#include "core/atomic_file.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace fotaro {

using nlohmann::json;

// Stored files larger than this are taken as damaged.
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 64u << 20;

enum class ReadState {
    missing,     // no file
    invalid,     // not a JSON object, not UTF-8, or refused by the validator
    unreadable,  // the file system refused (failure says why)
    valid,       // value holds the normalised content
};

struct StoredContent {
    ReadState state = ReadState::missing;
    json value;
    std::exception_ptr failure;
};

class SettingsFile {
public:
    // Answers the normalised form of a value or throws InvalidValue.
    using Validator = std::function<json(const json&)>;
    // The bytes written for a normalised value.
    using Formatter = std::function<std::string(const json&)>;

    // check, when given, looks at every written temporary file before it
    // replaces the file or its backup.
    SettingsFile(std::filesystem::path file, Validator validate, Formatter format, TempFileCheck check = {});

    const std::filesystem::path& path() const { return file_; }
    const std::filesystem::path& backup_path() const { return backup_; }

    StoredContent read(const std::filesystem::path& which) const;
    // Creates the folder and replaces `which` with the value's bytes; throws
    // std::runtime_error (or what the check throws) on failure.
    void write(const std::filesystem::path& which, const json& value) const;
    // The normalised payload, once it is written; throws the validator's error
    // (nothing written) or the file system's.
    json save(const json& payload) const;

    // Held by the store around a load and around a save sequence, so that
    // concurrent requests never interleave their reads and writes.
    std::recursive_mutex& mutex() const { return mutex_; }

private:
    std::filesystem::path file_;
    std::filesystem::path backup_;
    Validator validate_;
    Formatter format_;
    TempFileCheck check_;
    mutable std::recursive_mutex mutex_;
};

// Indented by two spaces, keys sorted, non-ASCII characters as themselves,
// lines ended by a line feed, and a final line feed.
std::string sorted_settings_text(const json& value);

}  // namespace fotaro
