#include "update/update_manager.h"

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/random.h"
#include "core/text.h"
#include "update/canonical_json.h"
#include "update/manifest_signature.h"
#include "update/update_log.h"
#include "update/version_memory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace fotaro::update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_VERSION_FILE_BYTES = 4'096;
const char* const CURRENT_VERSION_FILE = ".current_version";
const char* const STORED_MANIFEST = "manifest.json";
const char* const STORED_SIGNATURE = "manifest.sig";
const char* const HIGHEST_VERIFIED = ".highest_verified_version";
const char* const NO_ROOM = "磁盘空间不足，无法保存更新，请清理磁盘后重试";
// Beyond the files: the manifest, signature and version files, and slack.
constexpr std::uint64_t ROOM_MARGIN_BYTES = 4 * 1024 * 1024;
const char* const WRONG_KIND = "界面更新清单无效：收到的是完整更新清单，已拒绝";

// One piece of the loose order: its digits, without leading zeros ("" is 0).
std::string loose_number(std::string_view piece) {
    std::string digits;
    for (char c : piece)
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    return digits;
}

std::vector<std::string> loose_triple(std::string_view text) {
    std::vector<std::string> numbers;
    if (text.empty()) text = "0";
    std::size_t start = 0;
    while (numbers.size() < 3) {
        const std::size_t dot = text.find('.', start);
        numbers.push_back(loose_number(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    numbers.resize(3);
    return numbers;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

const ManifestJson* member(const ManifestJson& object, std::string_view key) { return object.find(key); }

std::string text_member(const ManifestJson* object, std::string_view key) {
    const ManifestJson* value = object ? object->find(key) : nullptr;
    const std::string* text = value ? value->get_if<std::string>() : nullptr;
    return text ? *text : "";
}

// The entry's `size` as a byte count, or none when it is absent; a size that
// is no non-negative integer gives the error flag.
struct EntrySize {
    std::optional<std::uint64_t> bytes;
    bool malformed = false;
};

EntrySize entry_size(const ManifestJson& entry) {
    const ManifestJson* size = entry.find("size");
    if (!size) return {};
    const auto* integer = size->get_if<JsonInteger>();
    std::uint64_t bytes = 0;
    if (!integer) return {std::nullopt, true};
    const std::string& digits = integer->digits;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    if (error != std::errc() || end != digits.data() + digits.size()) return {std::nullopt, true};
    return {bytes, false};
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Whether the file has the entry's size (when it gives one) and SHA-256.
bool file_matches(const fs::path& file, const ManifestJson& entry) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return false;
    const EntrySize size = entry_size(entry);
    if (size.malformed) return false;
    if (size.bytes) {
        const std::uintmax_t actual = fs::file_size(file, error);
        if (error || actual != *size.bytes) return false;
    }
    try {
        return sha256_file(file) == lower(text_member(&entry, "sha256"));
    } catch (const std::exception& error) {
        // Counts as not matching: the file is fetched again.
        update_log().debug("Cannot check " + file.string() + ": " + error.what());
        return false;
    }
}

struct Item {
    const ManifestJson* file = nullptr;  // null for a subdirectory summary
};

// The items of the apply in document order; summaries are checked here,
// before anything is fetched.
std::vector<Item> collect_items(const ManifestJson& manifest) {
    std::vector<Item> items;
    const ManifestJson* layers = member(manifest, "layers");
    const auto* layer_list = layers ? layers->get_if<ManifestJson::Object>() : nullptr;
    if (!layer_list) return items;
    for (const JsonMember& layer : *layer_list) {
        if (const ManifestJson* files = layer.value.find("files"))
            if (const auto* entries = files->get_if<ManifestJson::Array>())
                for (const ManifestJson& entry : *entries) items.push_back({&entry});
        const ManifestJson* subdirs = layer.value.find("subdirs");
        const auto* summaries = subdirs ? subdirs->get_if<ManifestJson::Object>() : nullptr;
        if (!summaries) continue;
        for (const JsonMember& summary : *summaries) {
            for (const char* key : {"md5", "count", "size_kb"})
                if (!summary.value.find(key))
                    throw ManifestValidationError("static manifest summary " + summary.key + " lacks " + key);
            items.push_back({});
        }
    }
    return items;
}

// Whether a failure text is the system's "no space left on device" (file
// writes report it as text with the reason).
bool says_disk_full(const std::string& text) { return text.find(std::strerror(ENOSPC)) != std::string::npos; }

// Names a killed apply or download leaves: "<file>.<id>.part", its
// ".part.download", "<file>.download" and atomic writes' ".tmp".
bool is_partial_file(const fs::path& file) {
    const std::string name = file.filename().string();
    for (const char* end : {".part", ".download", ".tmp"})
        if (name.ends_with(end)) return true;
    return false;
}

// Whether anything on the way from `root` (exclusive) to `path` (inclusive)
// is a symbolic link: a write there could land outside the store.
bool passes_a_link(const fs::path& root, const fs::path& path) {
    fs::path at = root;
    for (const fs::path& piece : path.lexically_relative(root)) {
        at /= piece;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(at, error);
        if (error || status.type() == fs::file_type::not_found) return false;
        if (status.type() == fs::file_type::symlink) return true;
    }
    return false;
}

// The bytes the listed files declare (entries without a size are refused on their own).
std::uint64_t declared_bytes(const std::vector<Item>& items) {
    std::uint64_t total = 0;
    for (const Item& item : items) {
        if (!item.file) continue;
        if (const EntrySize size = entry_size(*item.file); size.bytes)
            total = *size.bytes > UINT64_MAX - total ? UINT64_MAX : total + *size.bytes;
    }
    return total;
}

std::string failed_message(std::size_t count) { return std::to_string(count) + " 个文件下载失败"; }

// Version texts of the store's "v" folders, descending as plain text; with
// `complete_only`, only those holding a manifest (written when an apply
// succeeded), so a partial download is never made active.
std::vector<std::string> stored_versions(const fs::path& store, bool complete_only) {
    std::vector<std::string> versions;
    std::error_code error;
    for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] != 'v' || !it->is_directory(error)) continue;
        if (complete_only && !fs::is_regular_file(it->path() / STORED_MANIFEST, error)) continue;
        versions.push_back(name.substr(1));
    }
    std::sort(versions.rbegin(), versions.rend());
    return versions;
}

bool is_safe_version(std::string_view version) {
    try {
        check_update_version(version);
        return true;
    } catch (const UnsafeUpdatePath& error) {
        update_log().debug(error.what());
        return false;
    }
}

// Members only the full update manifest has: a static manifest carrying any of
// them is a full manifest replayed in its place (both are signed with one key).
constexpr std::array FULL_MANIFEST_MEMBERS = {"schema_version", "product", "full", "patches",
                                              "minimum_supported_version"};

bool looks_like_full_manifest(const ManifestJson& manifest) {
    return std::any_of(FULL_MANIFEST_MEMBERS.begin(), FULL_MANIFEST_MEMBERS.end(),
                       [&](const char* key) { return manifest.find(key) != nullptr; });
}

}  // namespace

std::strong_ordering compare_loose_versions(std::string_view a, std::string_view b) {
    const auto left = loose_triple(a);
    const auto right = loose_triple(b);
    for (std::size_t i = 0; i < 3; ++i) {
        if (left[i].size() != right[i].size()) return left[i].size() <=> right[i].size();
        if (const int order = left[i].compare(right[i]); order != 0) return order <=> 0;
    }
    return std::strong_ordering::equal;
}

std::string safe_update_path(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto unsafe = [&] { return UnsafeUpdatePath("unsafe update path: " + std::string(path)); };
    if (text.empty() || text[0] == '/') throw unsafe();
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        const std::string piece = text.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == ".." || piece.find(':') != std::string::npos) throw unsafe();
        joined += (joined.empty() ? "" : "/") + piece;
    }
    if (joined.empty()) throw unsafe();
    return joined;
}

void check_update_version(std::string_view version) {
    if (version.empty() || version.find_first_of("/\\:") != std::string_view::npos ||
        version.find("..") != std::string_view::npos || has_control_character(version))
        throw UnsafeUpdatePath("unsafe update version: " + std::string(version));
}

std::string manifest_text(const ManifestJson& manifest, std::string_view key) { return text_member(&manifest, key); }

std::string manifest_version(const ManifestJson& manifest) {
    const ManifestJson* version = manifest.find("version");
    const std::string* text = version ? version->get_if<std::string>() : nullptr;
    return text ? *text : "0.0.0";
}

UpdateManager::UpdateManager(std::string current_version, std::shared_ptr<IUpdateSource> source,
                             std::string public_key_text, fs::path update_dir)
    : current_version_(std::move(current_version)),
      source_(std::move(source)),
      public_key_text_(std::move(public_key_text)),
      update_dir_(std::move(update_dir)) {
    if (source_) source_->watch_cancellation(cancelled_);
}

void UpdateManager::remove_leftovers() {
    std::error_code error;
    if (!fs::is_directory(update_dir_, error)) return;
    std::vector<fs::path> partial;
    for (fs::recursive_directory_iterator it(update_dir_, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == "full" && it.depth() == 0) {
            it.disable_recursion_pending();  // the full channel keeps its own files
            continue;
        }
        if (it->is_regular_file(error) && !it->is_symlink(error) && is_partial_file(it->path()))
            partial.push_back(it->path());
    }
    for (const fs::path& file : partial) {
        update_log().debug("Removing a partial update file: " + file.string());
        fs::remove(file, error);
    }
}

bool UpdateManager::cancel() {
    if (!applying_.load()) return false;
    cancelled_->store(true);
    return true;
}

void UpdateManager::set_status(StaticUpdateStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
}

StaticUpdateStatus UpdateManager::get_status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

FetchResult<std::string> UpdateManager::verified_signature(const ManifestJson& manifest) {
    if (is_blank(public_key_text_)) return FetchError{FetchFailure::NOT_CONFIGURED, "update public key missing"};
    FetchResult<std::string> signature = source_->get_manifest_signature();
    if (!signature) return signature;
    if (signature.value().empty()) return FetchError{FetchFailure::MISSING, "static manifest signature missing"};
    try {
        verify_manifest_signature(canonical_manifest_bytes(manifest), signature.value(), public_key_text_);
    } catch (const std::exception& error) {
        return FetchError{FetchFailure::INVALID, std::string("static manifest signature invalid: ") + error.what()};
    }
    return signature;
}

StaticCheck UpdateManager::check_update() {
    std::lock_guard operation(operation_mutex_);
    const FetchResult<ManifestJson> fetched = source_->get_manifest();
    if (!fetched) return {false, std::nullopt, fetched.message()};
    const ManifestJson& manifest = fetched.value();
    if (const auto signature = verified_signature(manifest); !signature)
        return {false, std::nullopt, signature.message()};
    if (looks_like_full_manifest(manifest)) {
        update_log().warning("Refused a full update manifest served as the static one");
        return {false, std::nullopt, WRONG_KIND};
    }

    const std::string version = manifest_version(manifest);
    const fs::path memory = update_dir_ / HIGHEST_VERIFIED;
    const std::optional<std::string> highest = remembered_version(memory);
    if (highest && compare_loose_versions(version, *highest) < 0) {
        update_log().warning("Refused static manifest " + version + ": " + *highest + " was verified before");
        return {false, std::nullopt, OLDER_MANIFEST_REFUSED};
    }
    if (!highest || compare_loose_versions(version, *highest) > 0) remember_version(memory, version);
    const std::string active = get_active_version();
    if (compare_loose_versions(version, active) <= 0) {
        set_status({});
        return {false, manifest, std::nullopt};
    }
    const std::string minimum = manifest_text(manifest, "min_required");
    if (!minimum.empty() && compare_loose_versions(active, minimum) < 0) {
        std::string message = "当前版本过低，不再支持热更新，请升级到 v" + minimum + " 及以上";
        set_status({"idle", 0, 0, message});
        return {false, manifest, message};
    }
    if (!is_safe_version(version)) return {false, std::nullopt, "unsafe update version: " + version};
    return {true, manifest, std::nullopt};
}

StaticApply UpdateManager::apply_update(const ManifestJson& manifest, const StaticProgress& progress) {
    std::lock_guard operation(operation_mutex_);
    applying_.store(true);
    struct EndOfApply {
        UpdateManager& manager;
        ~EndOfApply() {
            manager.applying_.store(false);
            manager.cancelled_->store(false);
        }
    } end_of_apply{*this};
    return apply_locked(manifest, progress);
}

StaticApply UpdateManager::apply_locked(const ManifestJson& manifest, const StaticProgress& progress) {
    remove_leftovers();
    const std::string version = manifest_version(manifest);
    check_update_version(version);
    const std::vector<Item> items = collect_items(manifest);
    // Checked again, and kept beside the manifest: the patch loader verifies
    // the stored manifest with it before it trusts a digest from there.
    const FetchResult<std::string> signature = verified_signature(manifest);
    if (!signature) throw SignatureVerificationError(signature.message());

    const fs::path version_dir = update_dir_ / ("v" + version);
    const fs::path target = version_dir / "static";
    const int total = static_cast<int>(items.size());
    check_room(declared_bytes(items));
    set_status({"downloading", 0, total, "开始更新到 v" + version});

    std::vector<std::string> failed;
    int done = 0;
    for (const Item& item : items) {
        ++done;
        if (cancelled_->load() && item.file) {
            failed.push_back(text_member(item.file, "path"));
            continue;
        }
        if (!item.file) {
            if (progress) progress(done, total);
            continue;
        }
        const std::string path = text_member(item.file, "path");
        std::string safe;
        try {
            safe = safe_update_path(path);
        } catch (const UnsafeUpdatePath& error) {
            update_log().warning(error.what());
            failed.push_back(path);
            continue;
        }
        if (text_member(item.file, "sha256").empty()) {
            failed.push_back(path);
            continue;
        }
        // Without a size the download could only be stopped at the general limit: refused before any request.
        if (!entry_size(*item.file).bytes) {
            update_log().warning("Static update entry without a usable size refused: " + path);
            failed.push_back(path);
            continue;
        }
        const fs::path file = target / safe;
        if (passes_a_link(update_dir_, file)) {
            update_log().warning("Static update path passes a symbolic link, refused: " + file.string());
            failed.push_back(path);
            continue;
        }
        if (file_matches(file, *item.file)) continue;

        const EntrySize size = entry_size(*item.file);
        // A private name per fetch: the file at its place is only ever one that passed the check.
        fs::path fetched = file;
        fetched += "." + random::uuid_hex() + ".part";
        const FetchResult<fs::path> downloaded = source_->download_file("v" + version + "/static/" + safe, fetched,
                                                                        size.bytes.value_or(MAX_STATIC_FILE_BYTES));
        if (!downloaded) {
            update_log().debug("Static update file " + path + " not fetched: " + downloaded.message());
            if (says_disk_full(downloaded.message())) {
                set_status({"failed", done, total, NO_ROOM});
                throw StoreFull(NO_ROOM);
            }
        }
        const bool ok = downloaded && file_matches(fetched, *item.file);
        std::error_code error;
        if (ok) fs::rename(fetched, file, error);
        if (!ok || error) {
            fs::remove(fetched, error);
            failed.push_back(path);
        }
        if (progress) progress(done, total);
    }

    if (cancelled_->load()) {
        set_status({"failed", done, total, "更新已取消"});
        return {false, failed, true};
    }
    if (!failed.empty()) {
        set_status({"failed", done, total, failed_message(failed.size())});
        return {false, failed};
    }
    try {
        fs::create_directories(version_dir);
        write_file_atomic(version_dir / STORED_SIGNATURE, signature.value());
        write_file_atomic(version_dir / STORED_MANIFEST, stored_manifest_text(manifest));
        write_file_atomic(update_dir_ / CURRENT_VERSION_FILE, version);
    } catch (const std::exception& error) {
        if (!says_disk_full(error.what())) throw;
        update_log().warning(std::string("Static update store is full: ") + error.what());
        set_status({"failed", done, total, NO_ROOM});
        throw StoreFull(NO_ROOM);
    }
    clean_up(version);
    set_status({"ready", total, total, "v" + version + " 更新就绪"});
    return {true, {}};
}

void UpdateManager::check_room(std::uint64_t bytes) const {
    std::error_code error;
    fs::path existing = update_dir_;
    while (!existing.empty() && !fs::exists(existing, error)) existing = existing.parent_path();
    const fs::space_info space = fs::space(existing.empty() ? fs::path(".") : existing, error);
    if (error) return;  // unknown: the writes themselves tell
    if (space.available < ROOM_MARGIN_BYTES || space.available - ROOM_MARGIN_BYTES < bytes) throw StoreFull(NO_ROOM);
}

void UpdateManager::clean_up(const std::string& kept) {
    const std::vector<std::string> all = stored_versions(update_dir_, false);
    std::optional<std::string> previous;
    if (all.size() >= 2)
        for (const std::string& version : stored_versions(update_dir_, true))
            if (version != kept) {
                previous = version;
                break;
            }
    for (const std::string& version : all) {
        if (version == kept || version == previous) continue;
        std::error_code ignored;
        fs::remove_all(update_dir_ / ("v" + version), ignored);
    }
}

std::optional<std::string> UpdateManager::rollback() {
    std::lock_guard operation(operation_mutex_);
    const std::string active = get_active_version();
    for (const std::string& version : stored_versions(update_dir_, true)) {
        if (version == active || !is_safe_version(version)) continue;
        write_file_atomic(update_dir_ / CURRENT_VERSION_FILE, version);
        return version;
    }
    return std::nullopt;
}

std::optional<std::string> UpdateManager::recorded_version() const {
    std::ifstream in(update_dir_ / CURRENT_VERSION_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_VERSION_FILE_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string version(trim_white_space(text));
    if (!is_safe_version(version)) return std::nullopt;
    return version;
}

std::string UpdateManager::get_active_version() const {
    const std::optional<std::string> recorded = recorded_version();
    if (recorded && compare_loose_versions(*recorded, current_version_) >= 0) return *recorded;
    return current_version_;
}

std::optional<fs::path> UpdateManager::get_static_override_dir() const {
    const std::optional<std::string> recorded = recorded_version();
    if (!recorded || compare_loose_versions(*recorded, current_version_) < 0) return std::nullopt;
    const fs::path dir = update_dir_ / ("v" + *recorded) / "static";
    std::error_code error;
    if (!fs::is_directory(dir, error)) return std::nullopt;
    return dir;
}

}  // namespace fotaro::update
