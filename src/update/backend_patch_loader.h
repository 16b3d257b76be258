#pragma once
// Backend patches: shared libraries in the active static update that replace
// a built-in function (plugins/backend_patch/include/fotaro_backend_patch.h).
//
// A patch runs only when all of this holds, checked at every call:
//  - the module is in ALLOWED_PATCHES;
//  - there is an update public key and an active static folder
//    <update store>/v<version>/static;
//  - static/backend/<module>.so, links resolved, is a regular file inside
//    that folder;
//  - v<version>/manifest.json verifies against v<version>/manifest.sig with
//    the key, and its entry for backend/<module>.so gives md5 and sha256
//    (and size, when given) that match the file's bytes.
// Those bytes, read once, are what is loaded: a sealed memfd named
// _fotaro_patch_<module>_<md5>, opened with dlopen(RTLD_LOCAL). Modules are
// cached per process under (resolved path, MD5), failures included, so init
// runs at most once per file. The entry point runs in a helper process
// (core/guarded_call.h), so a patch that crashes or passes its time limit
// fails that call only. Each refusal or failure logs a warning and the
// built-in function runs with the same arguments. A patch whose load (dlopen
// or init) ended the program is not loaded again by later starts while its
// MD5 is the same (core/crashed_loads.h, when mark_loads_in named a folder).
//
// call() may run on any number of threads at once.
#include "core/crashed_loads.h"
#include "core/logging.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace fotaro::update {

// Module name -> its one entry point, the only function of it ever called.
inline const std::map<std::string, std::string, std::less<>> ALLOWED_PATCHES = {
    {"layout_engine", "build_layout_image"},
    {"background_engine", "gen_bg_image"},
};
inline constexpr const char* PATCH_EXTENSION = ".so";
// How long one patch call may take before the built-in answers instead.
inline constexpr std::chrono::milliseconds PATCH_TIME_LIMIT{120000};
// Largest stored manifest and signature read, as on the update channels.
inline constexpr std::size_t MAX_PATCH_MANIFEST_BYTES = 1'048'576;
inline constexpr std::size_t MAX_PATCH_SIGNATURE_BYTES = 4'096;
// Largest patch file read when its entry gives no size.
inline constexpr std::uintmax_t MAX_PATCH_FILE_BYTES = 256ull << 20;

// What the loader needs of the update store: the active version's static
// folder (<update store>/v<version>/static) and the update public key text
// (empty when there is none).
struct ActivePatchFolder {
    std::filesystem::path static_dir;
    std::string public_key_text;
};
// None when no static version is active.
using ActivePatchFolderSource = std::function<std::optional<ActivePatchFolder>()>;

// What an entry point returned.
struct PatchOutput {
    std::string png;
    std::string values_json;  // empty when the patch gave none
};

// How one function's arguments and results cross the C boundary. read_result
// answers none for a result of the wrong shape.
template <typename Result, typename Argument>
struct PatchCodec {
    std::string (*arguments_json)(const Argument&);
    std::optional<Result> (*read_result)(const Argument&, PatchOutput&&);
};

class BackendPatchLoader {
public:
    // Warnings go to `log`; the default is the loader's own logger, which
    // writes to standard error only.
    explicit BackendPatchLoader(ActivePatchFolderSource source, Logger& log = backend_patch_logger());
    ~BackendPatchLoader();
    BackendPatchLoader(const BackendPatchLoader&) = delete;
    BackendPatchLoader& operator=(const BackendPatchLoader&) = delete;

    // The patch's result for `argument`, or fallback(argument) when there is
    // no usable patch or it fails. Only the fallback's own errors reach the caller.
    template <typename Result, typename Argument>
    Result call(std::string_view module_name, std::string_view function_name,
                const std::type_identity_t<std::function<Result(const Argument&)>>& fallback, const Argument& argument,
                const PatchCodec<Result, Argument>& codec) {
        if (std::optional<Result> result = run_patch(module_name, function_name, argument, codec)) return *result;
        return fallback(argument);
    }

    // The entry point's output for the JSON arguments, or none (with its
    // warning logged) when the built-in function has to run.
    std::optional<PatchOutput> run(std::string_view module_name, std::string_view function_name,
                                   const std::string& arguments_json);

    static Logger& backend_patch_logger();
    // Where loads are marked (core/crashed_loads.h); before the first call.
    void mark_loads_in(const std::filesystem::path& state_folder);
    // Replaces PATCH_TIME_LIMIT for this loader's later calls.
    void set_time_limit(std::chrono::milliseconds limit) { time_limit_ms_ = limit.count(); }

    // A loaded patch, or why it could not be loaded (defined in the source file).
    struct Module;

private:
    std::atomic<std::int64_t> time_limit_ms_{PATCH_TIME_LIMIT.count()};
    template <typename Result, typename Argument>
    std::optional<Result> run_patch(std::string_view module_name, std::string_view function_name,
                                    const Argument& argument, const PatchCodec<Result, Argument>& codec) {
        try {
            std::optional<PatchOutput> output = run(module_name, function_name, codec.arguments_json(argument));
            if (!output) return std::nullopt;
            std::optional<Result> result = codec.read_result(argument, std::move(*output));
            if (!result) warn_failed(module_name, function_name, "result of the wrong shape");
            return result;
        } catch (const std::exception& error) {
            warn_failed(module_name, function_name, error.what());
            return std::nullopt;
        }
    }

    void warn_failed(std::string_view module_name, std::string_view function_name, std::string_view reason);
    std::shared_ptr<Module> verified_module(std::string_view module_name);
    std::shared_ptr<Module> cached_or_loaded(const std::string& module_name, const std::filesystem::path& file,
                                             const std::string& md5, const std::string& bytes);

    ActivePatchFolderSource source_;
    Logger& log_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Module>> modules_;  // Guarded by mutex_.
    CrashedLoads crashed_loads_{{}, "backend_patch"};                                 // Guarded by mutex_.
};

}  // namespace fotaro::update
