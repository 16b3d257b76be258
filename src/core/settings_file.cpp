#include "core/settings_file.h"

#include "core/errors.h"
#include "core/json_object.h"

#include <system_error>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

// Settings belong to the user alone.
constexpr fs::perms SETTINGS_FILE_MODE = fs::perms::owner_read | fs::perms::owner_write;

StoredContent invalid_content() { return {ReadState::invalid, json(), nullptr}; }

StoredContent failed_read(const fs::path& which, const std::string& reason) {
    return {ReadState::unreadable, json(), std::make_exception_ptr(std::runtime_error(reason + " " + which.string()))};
}

}  // namespace

SettingsFile::SettingsFile(fs::path file, Validator validate, Formatter format, TempFileCheck check)
    : file_(std::move(file)),
      backup_(file_.string() + ".bak"),
      validate_(std::move(validate)),
      format_(std::move(format)),
      check_(std::move(check)) {}

StoredContent SettingsFile::read(const fs::path& which) const {
    std::error_code error;
    auto status = fs::status(which, error);
    if (status.type() == fs::file_type::not_found) return {ReadState::missing, json(), nullptr};
    if (error) return failed_read(which, "cannot inspect");
    std::string bytes;
    try {
        // A folder or device in the file's place cannot be read as a file.
        if (status.type() == fs::file_type::regular && fs::file_size(which) > MAX_SETTINGS_FILE_BYTES) {
            return invalid_content();
        }
        bytes = read_file_bytes(which);
    } catch (const std::exception&) {
        return {ReadState::unreadable, json(), std::current_exception()};
    }
    auto parsed = read_json_object(bytes);
    if (!parsed) return invalid_content();
    try {
        return {ReadState::valid, validate_(*parsed), nullptr};
    } catch (const InvalidValue&) {
        return invalid_content();
    }
}

void SettingsFile::write(const fs::path& which, const json& value) const {
    fs::create_directories(which.parent_path());
    write_file_atomic(which, format_(value), SETTINGS_FILE_MODE, check_);
}

json SettingsFile::save(const json& payload) const {
    json normalised = validate_(payload);
    std::lock_guard lock(mutex_);
    StoredContent current = read(file_);
    if (current.state == ReadState::valid) write(backup_, current.value);
    write(file_, normalised);
    return normalised;
}

std::string sorted_settings_text(const json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace) + "\n";
}

}  // namespace fotaro
