#include "core/static_router.h"

#include "core/http_frame.h"
#include "core/storage.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

std::mutex override_mutex;
OptionalPath recorded_override;
std::function<OptionalPath()> active_static_dir_source;

bool override_disabled() {
    const char* value = std::getenv("FOTARO_DISABLE_STATIC_OVERRIDE");
    return value && std::string(value) == "1";
}

// The file below dir, or none when the relative path is absolute, climbs out
// with "..", or leads out through a link.
OptionalPath file_within(const fs::path& dir, const std::string& relative) {
    fs::path rel = fs::path(relative).lexically_normal();
    if (relative.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") return std::nullopt;
    fs::path candidate = dir / rel;
    std::error_code error;
    if (!fs::is_regular_file(candidate, error) || !is_within(candidate, dir)) return std::nullopt;
    return candidate;
}

std::vector<fs::path> static_search_order() {
    std::vector<fs::path> dirs;
    if (OptionalPath dir = get_override_dir()) dirs.push_back(*dir);
    dirs.push_back(storage_paths().static_dir);
    if (!storage_paths().packaged) dirs.push_back(fs::path(FOTARO_SOURCE_DIR) / "static");
    return dirs;
}

void serve_index(const Request& req, Response& res) {
    fs::path page = storage_paths().static_dir / "index.html";
    if (OptionalPath dir = effective_override_dir())
        if (OptionalPath found = file_within(*dir, "index.html")) page = *found;
    send_file(req, res, page, "text/html; charset=utf-8", CacheHeaders::no_store());
}

void serve_static(const Request& req, Response& res) {
    OptionalPath file = find_static_file(req.matches[1].str());
    if (!file) return send_error(res, 404, MESSAGE_NOT_FOUND);
    send_file(req, res, *file, content_type_for(*file), CacheHeaders::no_store());
}

}  // namespace

void set_override_dir(OptionalPath dir) {
    std::lock_guard lock(override_mutex);
    recorded_override = std::move(dir);
}

OptionalPath get_override_dir() {
    std::lock_guard lock(override_mutex);
    return recorded_override;
}

void set_active_static_dir_source(std::function<OptionalPath()> source) {
    std::lock_guard lock(override_mutex);
    active_static_dir_source = std::move(source);
}

OptionalPath effective_override_dir() {
    if (override_disabled()) return std::nullopt;
    std::function<OptionalPath()> source;
    {
        std::lock_guard lock(override_mutex);
        source = active_static_dir_source;
    }
    return source ? source() : std::nullopt;
}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"}, {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
        {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".wasm", "application/wasm"},
    };
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = TYPES.find(extension);
    return found == TYPES.end() ? "application/octet-stream" : found->second;
}

OptionalPath find_static_file(const std::string& relative) {
    for (const fs::path& dir : static_search_order())
        if (OptionalPath file = file_within(dir, relative)) return file;
    return std::nullopt;
}

void register_static_routes(HttpFrame& frame) {
    frame.get("/", serve_index);
    frame.get("/static/(.+)", serve_static);
}

}  // namespace fotaro
