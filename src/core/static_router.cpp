#include "core/static_router.h"

#include "core/http_frame.h"
#include "core/storage.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fotaro {
namespace fs = std::filesystem;
namespace {

std::mutex override_mutex;
// Guarded by override_mutex.
OptionalPath recorded_override;
std::function<OptionalPath()> active_static_dir_source;

// The interface's files are few and small: each is read once and then
// answered from memory while its identity on disk stays the same, so a
// request costs a stat per folder looked in and no read. Larger files stream
// from disk; past the memory limit the whole store starts afresh.
constexpr std::size_t MAX_FILE_IN_MEMORY_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_FILES_IN_MEMORY_BYTES = 64 * 1024 * 1024;

struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::time_t modified_seconds;
    long modified_nanoseconds;
    bool operator==(const FileIdentity&) const = default;
};

struct StoredFile {
    FileIdentity identity;
    std::shared_ptr<const FileInMemory> content;
};

std::mutex store_mutex;
// Guarded by store_mutex; keyed by the file's path.
std::unordered_map<std::string, StoredFile> stored_files;
std::size_t stored_bytes = 0;

std::shared_ptr<const FileInMemory> stored_content(const fs::path& file, const FileIdentity& identity) {
    std::lock_guard lock(store_mutex);
    auto found = stored_files.find(file.native());
    if (found == stored_files.end() || !(found->second.identity == identity)) return nullptr;
    return found->second.content;
}

void store_content(const fs::path& file, const FileIdentity& identity, std::shared_ptr<const FileInMemory> content) {
    std::lock_guard lock(store_mutex);
    if (auto old = stored_files.find(file.native()); old != stored_files.end()) {
        stored_bytes -= old->second.content->bytes.size();
        stored_files.erase(old);
    }
    if (stored_bytes + content->bytes.size() > MAX_FILES_IN_MEMORY_BYTES) {
        stored_files.clear();
        stored_bytes = 0;
    }
    stored_bytes += content->bytes.size();
    stored_files.emplace(file.native(), StoredFile{identity, std::move(content)});
}

// A file found for a request, with what the store holds of it.
struct FoundFile {
    fs::path path;
    FileIdentity identity;
    std::shared_ptr<const FileInMemory> content;  // null when not in memory or changed since
};

bool override_disabled() {
    const char* value = std::getenv("FOTARO_DISABLE_STATIC_OVERRIDE");
    return value && std::string(value) == "1";
}

// A control character never names a file of ours; a NUL would even cut the
// name the system opens short of the one the content type is taken from.
bool has_control_character(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return true;
    }
    return false;
}

// The relative path as it is looked up, or none when it is empty, absolute,
// climbs out with "..", or holds a control character.
OptionalPath plain_relative_path(const std::string& relative) {
    if (relative.empty() || has_control_character(relative)) return std::nullopt;
    fs::path rel = fs::path(relative).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel;
}

// The regular file rel names below dir, or none when there is none or it
// leads out of dir through a link.
std::optional<FoundFile> file_within(const fs::path& dir, const fs::path& rel) {
    fs::path candidate = dir / rel;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileIdentity identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    auto content = stored_content(candidate, identity);
    // A file in memory was checked when it was read.
    if (!content && !is_within(candidate, dir)) return std::nullopt;
    return FoundFile{std::move(candidate), identity, std::move(content)};
}

// The first of dirs that holds relative as a regular file.
std::optional<FoundFile> find_file(const std::vector<fs::path>& dirs, const std::string& relative) {
    OptionalPath rel = plain_relative_path(relative);
    if (!rel) return std::nullopt;
    for (const fs::path& dir : dirs)
        if (auto found = file_within(dir, *rel)) return found;
    return std::nullopt;
}

std::vector<fs::path> static_search_order() {
    std::vector<fs::path> dirs;
    if (OptionalPath dir = get_override_dir()) dirs.push_back(*dir);
    const StoragePaths& paths = storage_paths();
    dirs.push_back(paths.static_dir);
    if (!paths.packaged) dirs.push_back(fs::path(FOTARO_SOURCE_DIR) / "static");
    return dirs;
}

void serve_found(const Request& req, Response& res, const FoundFile& file, const std::string& content_type) {
    static const CacheHeaders NO_STORE = CacheHeaders::no_store();
    std::shared_ptr<const FileInMemory> content = file.content;
    if (!content && static_cast<std::size_t>(file.identity.size) > MAX_FILE_IN_MEMORY_BYTES)
        return send_file(req, res, file.path, content_type, NO_STORE);
    if (!content) {
        content = read_file_into_memory(file.path);
        store_content(file.path, file.identity, content);
    }
    send_file(req, res, std::move(content), content_type, NO_STORE);
}

void serve_index(const Request& req, Response& res) {
    std::vector<fs::path> dirs;
    if (OptionalPath dir = effective_override_dir()) dirs.push_back(*dir);
    dirs.push_back(storage_paths().static_dir);
    std::optional<FoundFile> page = find_file(dirs, "index.html");
    if (!page) return send_error(res, 404, MESSAGE_NOT_FOUND);
    serve_found(req, res, *page, "text/html; charset=utf-8");
}

void serve_static(const Request& req, Response& res) {
    std::optional<FoundFile> file = find_file(static_search_order(), req.matches[1].str());
    if (!file) return send_error(res, 404, MESSAGE_NOT_FOUND);
    serve_found(req, res, *file, content_type_for(file->path));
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
    return active_static_dir();
}

OptionalPath active_static_dir() {
    std::function<OptionalPath()> source;
    {
        std::lock_guard lock(override_mutex);
        source = active_static_dir_source;
    }
    return source ? source() : std::nullopt;
}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
    };
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = TYPES.find(extension);
    return found == TYPES.end() ? "application/octet-stream" : found->second;
}

OptionalPath find_static_file(const std::string& relative) {
    std::optional<FoundFile> file = find_file(static_search_order(), relative);
    return file ? OptionalPath(file->path) : std::nullopt;
}

void register_static_routes(HttpFrame& frame) {
    frame.get("/", serve_index);
    frame.get("/static/(.+)", serve_static);
}

}  // namespace fotaro
