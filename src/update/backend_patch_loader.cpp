#include "update/backend_patch_loader.h"

#include "core/digest.h"
#include "core/guarded_call.h"
#include "core/storage.h"
#include "fotaro_backend_patch.h"
#include "update/canonical_json.h"
#include "update/manifest_json.h"
#include "update/manifest_signature.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace fotaro::update {
namespace fs = std::filesystem;

// A loaded patch, or the reason it could not be loaded. A module that dlopen
// accepted is never unloaded and its memfd never closed: the memfd's
// /proc/self/fd path is the library's name, and a later dlopen of a reused
// descriptor number would otherwise be handed the old library.
struct BackendPatchLoader::Module {
    std::string load_error;  // empty once loaded
    int fd = -1;
    std::string path;  // /proc/self/fd/<fd>
    // Stays null until dlopen succeeds; the destructor goes by it to decide whether the descriptor
    // may be closed.
    void* handle = nullptr;
    // The patch's own fotaro_patch_free. Result buffers must go back through it, since the patch
    // may use another allocator.
    void (*release)(void*) = nullptr;

    // Closes the memfd only of a module that dlopen never accepted, for example after a failed
    // write or seal.
    ~Module() {
        if (!handle && fd >= 0) close(fd);
    }

    // The export `name` of the patch itself, never one of a library it links.
    void* symbol(const std::string& name) const {
        // dlsym also searches the libraries the patch depends on, so dladdr is asked which object
        // holds the address, and its name must equal `path`. `handle` must be set: glibc takes a
        // null handle as a search through the global scope.
        void* found = dlsym(handle, name.c_str());
        Dl_info info{};
        if (!found || dladdr(found, &info) == 0 || !info.dli_fname || path != info.dli_fname) return nullptr;
        return found;
    }
};

namespace {

// The largest PNG and values text taken from a patch.
constexpr std::size_t MAX_PATCH_PNG_BYTES = 64u << 20;
// The texts "64 MiB" and "1 MiB" in take_result repeat these two limits and have to change with
// them.
constexpr std::size_t MAX_PATCH_VALUES_BYTES = 1u << 20;

// The content of `path`, or none when it does not exist. Throws
// std::runtime_error when it cannot be read or holds more than `limit` bytes
// (counted while reading).
std::optional<std::string> read_limited(const fs::path& path, std::uintmax_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as absent; one that exists but may not be opened, for
        // instance, throws.
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    }
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close() may overwrite errno, so it is saved for the message.
            const int saved = errno;
            close(fd);
            throw std::runtime_error(path.string() + ": " + std::strerror(saved));
        }
        if (got == 0) break;
        // Tested before the append, so the string never grows past `limit`; a file of exactly
        // `limit` bytes is still accepted.
        if (bytes.size() + std::size_t(got) > limit) {
            close(fd);
            throw std::runtime_error(path.string() + ": more than " + std::to_string(limit) + " bytes");
        }
        bytes.append(block, std::size_t(got));
    }
    close(fd);
    return bytes;
}

struct ManifestEntry {
    std::string md5;     // lower case, empty when missing
    std::string sha256;  // lower case, empty when missing
    std::optional<std::uintmax_t> size;
    // Kept apart from an absent size, which is allowed: verified_bytes refuses an entry whose size
    // is present but unusable.
    bool size_readable = true;  // false for a size that is no byte count
};

// Touches ASCII letters only and so does not depend on the locale, which is enough for hex
// digests.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string text_member(const ManifestJson& object, std::string_view key) {
    const ManifestJson* value = object.find(key);
    const std::string* text = value ? value->get_if<std::string>() : nullptr;
    return text ? lower(*text) : std::string();
}

void read_size(const ManifestJson* value, ManifestEntry& entry) {
    if (!value) return;
    std::uintmax_t size = 0;
    if (const JsonInteger* integer = value->get_if<JsonInteger>()) {
        const char* end = integer->digits.data() + integer->digits.size();
        entry.size_readable = std::from_chars(integer->digits.data(), end, size).ptr == end;
    } else if (const double* number = value->get_if<double>()) {
        entry.size_readable = *number >= 0 && *number < 1e18 && double(std::uintmax_t(*number)) == *number;
        size = entry.size_readable ? std::uintmax_t(*number) : 0;
    } else {
        entry.size_readable = false;
    }
    entry.size = size;
}

// The first file entry, across the layers in document order, whose path with
// "\" turned into "/" is `relative`.
std::optional<ManifestEntry> find_entry(const ManifestJson& manifest, const std::string& relative) {
    const ManifestJson* layers = manifest.find("layers");
    const ManifestJson::Object* layer_list = layers ? layers->get_if<ManifestJson::Object>() : nullptr;
    if (!layer_list) return std::nullopt;
    for (const JsonMember& layer : *layer_list) {
        const ManifestJson* files = layer.value.find("files");
        const ManifestJson::Array* file_list = files ? files->get_if<ManifestJson::Array>() : nullptr;
        if (!file_list) continue;
        for (const ManifestJson& file : *file_list) {
            const ManifestJson* path = file.find("path");
            const std::string* path_text = path ? path->get_if<std::string>() : nullptr;
            if (!path_text) continue;
            std::string normal = *path_text;
            for (char& c : normal)
                if (c == '\\') c = '/';
            if (normal != relative) continue;
            ManifestEntry entry{text_member(file, "md5"), text_member(file, "sha256"), std::nullopt, true};
            read_size(file.find("size"), entry);
            return entry;
        }
    }
    return std::nullopt;
}

// The patch file's bytes, read once through a descriptor that follows no
// link at its last step; none when it holds more than `limit` bytes.
std::optional<std::string> read_patch_file(const fs::path& file, std::uintmax_t limit) {
    // The path handed in already had its links resolved, so a link found here means that the path
    // has changed since, and open fails.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    std::string bytes;
    char block[262144];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        // A read error and too much data share this branch and are told apart below. A negative
        // `got` ends the test before it could be cast to a huge size.
        if (got < 0 || bytes.size() + std::size_t(got) > limit) {
            const int saved = errno;
            close(fd);
            if (got < 0) throw std::runtime_error(file.string() + ": " + std::strerror(saved));
            return std::nullopt;
        }
        bytes.append(block, std::size_t(got));
    }
    close(fd);
    return bytes;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // write() may take only part of the data, so the loop goes on from `done`. A result of 0
    // counts as a failure, as retrying it could loop forever.
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw std::runtime_error(std::string("memfd write failed: ") + std::strerror(errno));
        done += std::size_t(wrote);
    }
}

std::string dl_error_text() {
    // dlerror() returns null when it has no error pending, and a std::string must not be built
    // from null.
    const char* text = dlerror();
    return text ? text : "dlopen failed";
}

// Loads `bytes` as the module; any failure is recorded in load_error.
std::shared_ptr<BackendPatchLoader::Module> load_module(const std::string& name, const std::string& md5,
                                                        const std::string& bytes) {
    // The module is returned in either case and never null; callers tell success by an empty
    // load_error.
    auto module = std::make_shared<BackendPatchLoader::Module>();
    const std::string memfd_name = "_fotaro_patch_" + name + "_" + md5;
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
    module->fd = memfd_create(memfd_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    try {
        if (module->fd < 0) throw std::runtime_error(std::string("memfd_create failed: ") + std::strerror(errno));
        write_all(module->fd, bytes);
        // Sealing has to follow the write, which F_SEAL_WRITE would block, and come before dlopen,
        // so the content can no longer change once it is mapped. F_SEAL_SEAL fixes the set of
        // seals itself.
        if (fcntl(module->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            throw std::runtime_error(std::string("memfd sealing failed: ") + std::strerror(errno));
    } catch (const std::exception& error) {
        module->load_error = error.what();
        return module;
    }
    module->path = "/proc/self/fd/" + std::to_string(module->fd);
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call;
    // RTLD_LOCAL keeps the patch's symbols from serving libraries loaded later. Constructors in
    // the library run during this call, so the bytes must have been verified by now.
    module->handle = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle) {
        module->load_error = dl_error_text();
        return module;
    }
    const auto abi_version = reinterpret_cast<int32_t (*)()>(module->symbol("fotaro_patch_abi_version"));
    module->release = reinterpret_cast<void (*)(void*)>(module->symbol("fotaro_patch_free"));
    const auto init = reinterpret_cast<int32_t (*)(fotaro_patch_error*)>(module->symbol("fotaro_patch_init"));
    // The version is checked before any other export is called, because the structures passed to
    // the patch depend on it. fotaro_patch_init is optional and runs last, once the required
    // exports are known to be there.
    if (!abi_version) {
        module->load_error = "no fotaro_patch_abi_version";
    } else if (const int32_t version = abi_version(); version != FOTARO_BACKEND_PATCH_ABI_VERSION) {
        module->load_error = "interface version " + std::to_string(version) + ", expected " +
                             std::to_string(FOTARO_BACKEND_PATCH_ABI_VERSION);
    } else if (!module->release) {
        module->load_error = "no fotaro_patch_free";
    } else if (fotaro_patch_error error{}; init && init(&error) != 0) {
        // The patch may have filled the whole buffer, so the last byte is set to NUL before the
        // text is read.
        error.message[sizeof error.message - 1] = '\0';
        module->load_error = std::string("init failed: ") + error.message;
    }
    return module;
}

// Copies the entry point's result and gives its memory back to the patch.
PatchOutput take_result(const BackendPatchLoader::Module& module, fotaro_patch_result& result) {
    // Set up before the first check, so both buffers go back to the patch on a normal return and
    // on each throw below. Null pointers are skipped, as a failed call may have set only one of
    // them or neither.
    struct Release {
        const BackendPatchLoader::Module& module;
        fotaro_patch_result& result;
        ~Release() {
            if (result.png) module.release(result.png);
            if (result.values_json) module.release(result.values_json);
        }
    } release{module, result};
    if (!result.png || result.png_size == 0) throw std::runtime_error("no PNG bytes");
    if (result.png_size > MAX_PATCH_PNG_BYTES) throw std::runtime_error("PNG larger than 64 MiB");
    // Copied into strings of our own, because the guard releases the patch's memory when this
    // function ends.
    PatchOutput output{std::string(reinterpret_cast<const char*>(result.png), result.png_size), {}};
    if (result.values_json) {
        // Looks at no more than 1048577 bytes, even if the text has no terminator. The one byte
        // over the limit is what tells a text of exactly 1 MiB, which is accepted, from a longer
        // one.
        const std::size_t length = strnlen(result.values_json, MAX_PATCH_VALUES_BYTES + 1);
        if (length > MAX_PATCH_VALUES_BYTES) throw std::runtime_error("values larger than 1 MiB");
        output.values_json.assign(result.values_json, length);
    }
    return output;
}

// A result crosses from the helper as the PNG's length, the PNG, then the values.
std::size_t write_output(const PatchOutput& output, char* out, std::size_t capacity) {
    const std::uint64_t png_size = output.png.size();
    const std::size_t total = sizeof png_size + output.png.size() + output.values_json.size();
    if (total > capacity) throw std::length_error("result too large");
    std::memcpy(out, &png_size, sizeof png_size);
    std::memcpy(out + sizeof png_size, output.png.data(), output.png.size());
    std::memcpy(out + sizeof png_size + output.png.size(), output.values_json.data(), output.values_json.size());
    return total;
}

PatchOutput read_output(const std::string& bytes) {
    std::uint64_t png_size = 0;
    std::memcpy(&png_size, bytes.data(), sizeof png_size);
    return {bytes.substr(sizeof png_size, png_size), bytes.substr(sizeof png_size + png_size)};
}

struct PatchFile {
    fs::path static_dir;  // links resolved
    fs::path file;        // links resolved
};

// static/backend/<name>.so, when it is there; a file that resolves outside
// the static folder, or is no regular file, is refused.
std::optional<PatchFile> find_patch_file(Logger& log, const std::string& name, const fs::path& static_folder) {
    std::error_code error;
    const fs::path static_dir = fs::canonical(static_folder, error);
    // The second lookup runs only if the first succeeded; otherwise the first error stays in place
    // for the test below.
    const fs::path file = error ? fs::path() : fs::canonical(static_dir / ("backend/" + name + PATCH_EXTENSION), error);
    if (error) return std::nullopt;  // no patch for this module
    // Both paths have their links resolved, so a link in backend/ that leads out of the folder is
    // seen as its target.
    if (!is_within(file, static_dir)) {
        log.warning("Rejected backend patch " + name + " outside the update folder: " + file.string());
        return std::nullopt;
    }
    if (!fs::is_regular_file(file, error)) {
        log.warning("Rejected backend patch " + name + " that is not a regular file: " + file.string());
        return std::nullopt;
    }
    return PatchFile{static_dir, file};
}

// Three outcomes: an entry, no entry without a refusal, which verified_bytes later reports as a
// failed md5, and a refusal that is already logged and ends the search quietly.
struct StoredEntry {
    bool trusted = true;  // false once a refusal is logged
    std::optional<ManifestEntry> entry;
};

// The module's entry of v<version>/manifest.json, read only when
// manifest.sig verifies it with the key. A missing or unreadable manifest
// gives no entry.
StoredEntry stored_entry(Logger& log, const std::string& name, const fs::path& version_dir,
                         const std::string& public_key_text) {
    try {
        const std::optional<std::string> text = read_limited(version_dir / "manifest.json", MAX_PATCH_MANIFEST_BYTES);
        if (!text) return {};
        const ManifestJson manifest = decode_manifest_json(*text);
        const std::optional<std::string> signature =
            read_limited(version_dir / "manifest.sig", MAX_PATCH_SIGNATURE_BYTES);
        if (!signature || signature->empty()) {
            log.warning("Rejected backend patch " + name + ": static manifest signature missing");
            return {false, std::nullopt};
        }
        try {
            verify_manifest_signature(canonical_manifest_bytes(manifest), *signature, public_key_text);
        } catch (const std::exception& invalid) {
            log.warning("Rejected backend patch " + name + ": static manifest signature invalid: " + invalid.what());
            return {false, std::nullopt};
        }
        return {true, find_entry(manifest, "backend/" + name + PATCH_EXTENSION)};
    } catch (const std::exception& unreadable) {
        log.warning(std::string("Failed to read backend patch manifest: ") + unreadable.what());
        return {};
    }
}

// The file's bytes, read once, when their MD5, size and SHA-256 are the entry's.
std::optional<std::string> verified_bytes(Logger& log, const std::string& name, const fs::path& file,
                                          const std::optional<ManifestEntry>& entry) {
    const auto refuse = [&](const char* digest) {
        log.warning("Rejected backend patch " + name + " because " + digest + " verification failed");
        return std::nullopt;
    };
    // The MD5 is required even with a SHA-256 present, as it is also part of the key under which
    // the module is kept.
    if (!entry || entry->md5.empty()) return refuse("md5");
    if (!entry->size_readable) return refuse("sha256");
    std::optional<std::string> bytes;
    try {
        // The listed size is the read limit. With a size of 1000, a file of 1200 bytes is given up
        // while reading and reported as sha256; one of 900 is read whole and fails the md5
        // comparison next.
        bytes = read_patch_file(file, entry->size.value_or(MAX_PATCH_FILE_BYTES));
    } catch (const std::exception& unreadable) {
        log.warning("Backend patch " + name + " failed to load, using builtin: " + unreadable.what());
        return std::nullopt;
    }
    if (!bytes) return refuse("sha256");
    if (md5_hex(*bytes) != entry->md5) return refuse("md5");
    // A missing size is tolerated, a missing SHA-256 is not.
    if ((entry->size && *entry->size != bytes->size()) || entry->sha256.empty() || sha256_hex(*bytes) != entry->sha256)
        return refuse("sha256");
    return bytes;
}

}  // namespace

BackendPatchLoader::BackendPatchLoader(ActivePatchFolderSource source, Logger& log)
    : source_(std::move(source)), log_(log) {}

BackendPatchLoader::~BackendPatchLoader() = default;

Logger& BackendPatchLoader::backend_patch_logger() {
    // Created on the first call, and only once even if several threads arrive together.
    static Logger log("fotaro.backend_patch");
    return log;
}

void BackendPatchLoader::warn_failed(std::string_view module_name, std::string_view function_name,
                                     std::string_view reason) {
    log_.warning("Backend patch " + std::string(module_name) + "." + std::string(function_name) +
                 " failed, using builtin: " + std::string(reason));
}

std::optional<PatchOutput> BackendPatchLoader::run(std::string_view module_name, std::string_view function_name,
                                                   const std::string& arguments_json) {
    const std::shared_ptr<Module> module = verified_module(module_name);
    if (!module) return std::nullopt;
    const std::string name(module_name);
    if (!module->load_error.empty()) {
        log_.warning("Backend patch " + name + " failed to load, using builtin: " + module->load_error);
        return std::nullopt;
    }
    // Only the module's own entry point is ever called.
    const bool allowed = ALLOWED_PATCHES.find(module_name)->second == function_name;
    const auto entry =
        allowed ? reinterpret_cast<fotaro_patch_entry>(module->symbol(std::string(function_name))) : nullptr;
    if (!entry) {
        log_.warning("Backend patch " + name + " missing callable " + std::string(function_name));
        return std::nullopt;
    }
    // The patch runs in a helper process: a crash or a hang there costs this
    // call (the built-in answers), not the service.
    const GuardedAnswer answer = run_guarded(
        [&](char* out, std::size_t capacity) {
            fotaro_patch_result result{};
            fotaro_patch_error error{};
            const int32_t status = entry(arguments_json.c_str(), &result, &error);
            error.message[sizeof error.message - 1] = '\0';
            PatchOutput output;
            try {
                output = take_result(*module, result);
            } catch (const std::exception&) {
                // A failure status explains itself better than its missing result.
                if (status == 0) throw;
            }
            if (status != 0) throw std::runtime_error("status " + std::to_string(status) + ": " + error.message);
            return write_output(output, out, capacity);
        },
        sizeof(std::uint64_t) + MAX_PATCH_PNG_BYTES + MAX_PATCH_VALUES_BYTES,
        std::chrono::milliseconds(time_limit_ms_.load()));
    if (!answer.ok()) {
        warn_failed(module_name, function_name, answer.message);
        return std::nullopt;
    }
    return read_output(answer.bytes);
}

std::shared_ptr<BackendPatchLoader::Module> BackendPatchLoader::verified_module(std::string_view module_name) {
    const std::string name(module_name);
    if (!ALLOWED_PATCHES.contains(module_name)) {
        log_.warning("Rejected backend patch module outside whitelist: " + name);
        return nullptr;
    }
    const std::optional<ActivePatchFolder> folder = source_ ? source_() : std::nullopt;
    if (!folder) return nullptr;
    const std::optional<PatchFile> patch = find_patch_file(log_, name, folder->static_dir);
    if (!patch) return nullptr;
    // Asked only after a patch file was found, so a module without a patch causes no warning about
    // a missing key.
    if (folder->public_key_text.empty()) {
        log_.warning("Rejected backend patch " + name + ": update public key missing");
        return nullptr;
    }
    // The manifest lies beside the static folder. As static_dir has its links resolved, it is read
    // next to the real folder, not next to a link to it.
    const StoredEntry stored = stored_entry(log_, name, patch->static_dir.parent_path(), folder->public_key_text);
    if (!stored.trusted) return nullptr;
    const std::optional<std::string> bytes = verified_bytes(log_, name, patch->file, stored.entry);
    if (!bytes) return nullptr;
    // `entry` is set whenever verified_bytes returns bytes, as it refuses a missing one first.
    return cached_or_loaded(name, patch->file, stored.entry->md5, *bytes);
}

std::shared_ptr<BackendPatchLoader::Module> BackendPatchLoader::cached_or_loaded(const std::string& module_name,
                                                                                 const fs::path& file,
                                                                                 const std::string& md5,
                                                                                 const std::string& bytes) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Module>& slot = modules_[{file.string(), md5}];
    if (slot) return slot;
    const nlohmann::json record = {{"module", module_name}, {"md5", md5}};
    const std::vector<nlohmann::json>& crashed = crashed_loads_.crashed(
        [](const nlohmann::json& listed) { return ALLOWED_PATCHES.contains(listed.value("module", std::string())); });
    if (std::find(crashed.begin(), crashed.end(), record) != crashed.end()) {
        log_.error("Backend patch " + module_name + " (md5 " + md5 + ") disabled: the program ended while loading it");
        slot = std::make_shared<Module>();
        slot->load_error = "disabled after the program ended while loading it";
        return slot;
    }
    // Loaded under the lock, so a module's init runs once even when first calls race.
    const CrashedLoads::Marking marking = crashed_loads_.mark(record);
    slot = load_module(module_name, md5, bytes);
    return slot;
}

void BackendPatchLoader::mark_loads_in(const fs::path& state_folder) {
    std::lock_guard lock(mutex_);
    crashed_loads_ = CrashedLoads(state_folder, "backend_patch");
}

}  // namespace fotaro::update
