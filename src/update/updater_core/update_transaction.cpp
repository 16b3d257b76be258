#include "update/updater_core/update_transaction.h"

#include "core/atomic_file.h"
#include "update/updater_core/boundary_hook.h"
#include "update/updater_core/updater_errors.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace fotaro::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::pair<UpdatePhase, std::string_view>, 8> PHASE_TEXTS = {{
    {UpdatePhase::PREPARING, "preparing"},
    {UpdatePhase::BACKING_UP, "backing_up"},
    {UpdatePhase::REPLACING, "replacing"},
    {UpdatePhase::STARTING, "starting"},
    {UpdatePhase::HEALTH_WAIT, "health_wait"},
    {UpdatePhase::COMPLETE, "complete"},
    {UpdatePhase::ROLLING_BACK, "rolling_back"},
    {UpdatePhase::FAILED, "failed"},
}};

// A state file larger than this is not one we wrote.
constexpr std::uintmax_t MAX_STATE_FILE_BYTES = 1 << 20;

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view phase_text(UpdatePhase phase) {
    for (const auto& [value, text] : PHASE_TEXTS)
        if (value == phase) return text;
    return "failed";
}

std::optional<UpdatePhase> phase_from_text(std::string_view text) {
    for (const auto& [value, name] : PHASE_TEXTS)
        if (name == text) return value;
    return std::nullopt;
}

std::string state_file_text(const UpdateTransaction& t) {
    nlohmann::json record = {
        {"update_id", t.update_id},
        {"version", t.version},
        {"installed_exe", t.installed_exe.string()},
        {"candidate", t.candidate.string()},
        {"backup", t.backup.string()},
        {"state_file", t.state_file.string()},
        {"health_file", t.health_file.string()},
        {"health_timeout", t.health_timeout},
        {"parent_pid", or_null(t.parent_pid)},
        {"parent_timeout", t.parent_timeout},
        {"expected_candidate_sha256", or_null(t.expected_candidate_sha256)},
        {"process_exit_timeout", t.process_exit_timeout},
        {"phase", phase_text(t.phase)},
        {"error", or_null(t.error)},
    };
    // Paths are bytes on Linux: text that is not UTF-8 is stored with replacement characters.
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void persist_phase(UpdateTransaction& transaction, UpdatePhase phase) {
    transaction.phase = phase;
    fs::path folder = transaction.state_file.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    std::string name(phase_text(phase));
    write_file_atomic(transaction.state_file, state_file_text(transaction),
                      fs::perms::owner_read | fs::perms::owner_write,
                      [&](const fs::path&) { reach_boundary("state-temp:" + name); });
    reach_boundary("persisted:" + name);
}

UpdatePhase read_stored_phase(const fs::path& state_file) { return read_stored_transaction(state_file).phase; }

StoredTransaction read_stored_transaction(const fs::path& state_file) {
    try {
        if (fs::file_size(state_file) > MAX_STATE_FILE_BYTES)
            throw std::runtime_error("state file is larger than " + std::to_string(MAX_STATE_FILE_BYTES) + " bytes");
        nlohmann::json record = nlohmann::json::parse(read_file_bytes(state_file));
        if (!record.is_object() || !record.contains("phase")) throw std::runtime_error("phase is missing");
        if (!record["phase"].is_string()) throw std::runtime_error("phase is not text");
        std::string text = record["phase"].get<std::string>();
        std::optional<UpdatePhase> phase = phase_from_text(text);
        if (!phase) throw std::runtime_error("unknown phase " + text);
        auto text_of = [&](const char* key) {
            return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
        };
        StoredTransaction stored{*phase, text_of("update_id"), text_of("version"), std::nullopt,
                                 text_of("health_file")};
        if (std::string digest = text_of("expected_candidate_sha256"); !digest.empty())
            stored.expected_candidate_sha256 = digest;
        return stored;
    } catch (const std::exception& error) {
        throw ReplacementFailed(std::string("transaction state is unreadable: ") + error.what());
    }
}

fs::path side_file(const UpdateTransaction& transaction, std::string_view suffix) {
    const fs::path& installed = transaction.installed_exe;
    return installed.parent_path() / ("." + installed.filename().string() + std::string(suffix));
}

fs::path quarantine_path(const UpdateTransaction& transaction) {
    const fs::path& backup = transaction.backup;
    return backup.parent_path() / ("." + backup.filename().string() + ".stale-" + transaction.update_id);
}

}  // namespace fotaro::updater
