#pragma once
// The two files the application and the updater hand each other, defined once
// for both sides:
//   job.json     written by the application's full update, read by the updater;
//   health file  written by the new version after a post-update start, read by
//                the updater that waits for it.
// Both hold one compact JSON object, keys sorted, non-ASCII text as itself
// (bad UTF-8 replaced), no final line feed.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace fotaro::updater {

// A job that breaks a rule of UpdateJob (also: a job file that is missing, too
// large or not JSON, see read_job).
class JobRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The job: replace `installed_exe` by the ready `candidate` once process
// `parent_pid` has ended. Its `mode` is always "replace".
struct UpdateJob {
    std::filesystem::path candidate;
    std::string expected_sha256;  // of the candidate, 64 hex digits
    std::filesystem::path installed_exe;
    int parent_pid = 0;
    std::filesystem::path temp_dir;  // the run folder: health file and updater.log go there
    std::string update_id;           // names side files, so only 32 lower-case hex digits
    std::string version;             // the version the new executable must acknowledge
};

// Every member plus "mode": "replace"; paths as given.
void to_json(nlohmann::json& json, const UpdateJob& job);
// Checks the job whole, in this order: `mode` "replace", then each member
// present with its type, paths absolute, `expected_sha256` of 64 hex digits,
// `parent_pid` a positive process id, `update_id` of 32 lower-case hex
// digits. Throws JobRefused naming the first broken rule.
void from_json(const nlohmann::json& json, UpdateJob& job);

// The new version's acknowledgement. A writer sets every member; a reader
// takes each member only when it has its type, so a record from elsewhere
// keeps what it lacks empty (and `healthy` false unless it is exactly true).
struct HealthAck {
    bool healthy = false;
    std::optional<long long> pid;
    std::optional<std::string> update_id;
    std::optional<std::string> version;
};

// The members that are set; `healthy` always.
void to_json(nlohmann::json& json, const HealthAck& ack);
// Never throws for an object; anything but an object reads as an empty record.
void from_json(const nlohmann::json& json, HealthAck& ack);

// The bytes either file holds for `record` (a JSON object).
std::string handover_file_text(const nlohmann::json& record);

}  // namespace fotaro::updater
