#include "generation/history.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/storage.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

std::mutex file_lock;

fs::path history_file() { return storage_paths().history_file; }

bool is_remote(const std::string& text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

// The stored array, with the lock held; nullopt when the file is not one.
std::optional<json> read_stored_history() {
    const fs::path file = history_file();
    if (!fs::exists(file)) return json::array();
    JsonInput<json> input = read_json_input<json>(read_file_bytes(file));
    if (input.status != JsonInputStatus::not_object || !input.value.is_array()) return std::nullopt;
    return std::move(input.value);
}

json read_history_or_throw() {
    std::optional<json> history = read_stored_history();
    if (!history) throw std::runtime_error("history.json is not a JSON array");
    return std::move(*history);
}

void write_history(const json& history) {
    write_file_atomic(history_file(), history.dump(2, ' ', false, json::error_handler_t::replace));
}

// Keeps a history file that cannot be read beside the new one, for the user to recover.
void move_aside_malformed_history() {
    char stamp[32];
    std::time_t now = std::chrono::system_clock::to_time_t(clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const fs::path aside = history_file().string() + ".bad-" + stamp;
    fs::rename(history_file(), aside);
    logger().error("history.json could not be read; moved aside to " + aside.string() + ", starting a new history");
}

std::string file_name_of(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

json display_results(const json& entry) {
    const json* source = nullptr;
    if (entry.contains("result_urls")) {
        source = &entry["result_urls"];
    } else if (entry.contains("results")) {
        source = &entry["results"];
    }
    json results = json::array();
    if (!source || !source->is_array()) return results;
    for (const json& element : *source) {
        if (!element.is_string()) continue;
        const std::string text = element.get<std::string>();
        results.push_back(is_remote(text) ? text : "/api/result-image/" + file_name_of(text));
    }
    return results;
}

void remove_local_images(const json& entry) {
    auto urls = entry.find("result_urls");
    if (urls == entry.end() || !urls->is_array()) return;
    for (const json& element : *urls) {
        if (!element.is_string() || is_remote(element.get<std::string>())) continue;
        const fs::path file = element.get<std::string>();
        if (!is_within(file, storage_paths().cache_dir) && !is_within(file, storage_paths().results_dir)) continue;
        std::error_code ignored;
        if (fs::is_regular_file(file, ignored)) fs::remove(file, ignored);
    }
}

}  // namespace

std::mutex& history_lock() { return file_lock; }

void add_history_entry(json entry) {
    const std::string task_id =
        entry.contains("task_id") && entry["task_id"].is_string() ? entry["task_id"].get<std::string>() : "unknown";
    {
        std::lock_guard lock(file_lock);
        std::optional<json> history = read_stored_history();
        if (!history) {
            move_aside_malformed_history();
            history = json::array();
        }
        history->insert(history->begin(), std::move(entry));
        if (history->size() > MAX_HISTORY_ENTRIES)
            history->erase(history->begin() + MAX_HISTORY_ENTRIES, history->end());
        write_history(*history);
    }
    logger().info("History entry added: " + task_id);
}

json get_history() {
    std::lock_guard lock(file_lock);
    return read_history_or_throw();
}

json history_for_display() {
    json display = json::array();
    for (json entry : get_history()) {
        if (!entry.is_object()) continue;
        entry["results"] = display_results(entry);
        if (entry.contains("time") && !entry.contains("created_at")) {
            std::optional<double> seconds;
            if (entry["time"].is_string()) seconds = detail::local_time_seconds(entry["time"].get<std::string>());
            entry["created_at"] = seconds ? *seconds : clock::now_seconds();
        }
        display.push_back(std::move(entry));
    }
    return display;
}

void delete_history_entry(const std::string& entry_id) {
    std::lock_guard lock(file_lock);
    json history = read_history_or_throw();
    auto has_id = [&](const json& entry) {
        return entry.is_object() && entry.contains("id") && entry["id"] == entry_id;
    };
    auto first = std::find_if(history.begin(), history.end(), has_id);
    if (first == history.end()) return;
    remove_local_images(*first);
    json kept = json::array();
    for (json& entry : history) {
        if (!has_id(entry)) kept.push_back(std::move(entry));
    }
    write_history(kept);
}

void clear_history() {
    std::lock_guard lock(file_lock);
    write_history(json::array());
}

void register_history_routes(HttpFrame& frame) {
    frame.get("/api/history", [](const Request&, Response& res) { send_json(res, history_for_display()); });
    frame.del("/api/history/([^/]+)", [](const Request& req, Response& res) {
        delete_history_entry(req.matches[1].str());
        send_json(res, {{"success", true}});
    });
    frame.del("/api/history", [](const Request&, Response& res) {
        clear_history();
        send_json(res, {{"success", true}});
    });
}

namespace detail {

std::optional<double> local_time_seconds(const std::string& text) {
    std::tm local{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &local);
    if (!end || *end != '\0' || text.size() != 19) return std::nullopt;
    local.tm_isdst = -1;
    std::time_t seconds = std::mktime(&local);
    if (seconds == -1) return std::nullopt;
    return static_cast<double>(seconds);
}

}  // namespace detail

}  // namespace fotaro::generation
