#pragma once
// Finds, vets, loads and calls the optional retouch plug-in: a folder named
// retouch_module holding retouch.so (the C interface of
// plugins/retouch/include/fotaro_retouch.h) and optionally a manifest
// plugin.json {"id": "manual-retouch", "apiVersion": 1}.
//
// Folders are tried in this order: each item of FOTARO_RETOUCH_MODULE (split
// at ':', blank items skipped, a leading '~' for the home folder), then the
// program's own places (see program_retouch_folders). FOTARO_DISABLE_RETOUCH
// set to 1, on, yes or true turns the plug-in off. A folder that fails any
// check is passed over silently (a DEBUG log line) and closed; nothing
// remembers a failure, so each call tries again while nothing is loaded. A
// loaded plug-in stays loaded for the life of the process.
//
// A plug-in that ends the process while it is opened or initialised is passed
// over by later starts (core/crashed_loads.h: an ERROR log line each run, the
// reason in the capabilities) as long as its entry file is the same one; a
// replaced file is tried again.
#include "color_adjustment/edit_records.h"
#include "color_adjustment/face_balance.h"
#include "color_adjustment/image.h"
#include "core/crashed_loads.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fotaro {

inline constexpr const char* RETOUCH_NOT_INSTALLED = "手动修复模块未安装，请将 retouch_module 文件夹放到程序目录";
inline constexpr const char* RETOUCH_INCOMPATIBLE = "手动修复模块版本不兼容";
inline constexpr const char* RETOUCH_ENTRY_FILE = "retouch.so";
inline constexpr const char* RETOUCH_DISABLED_AFTER_CRASH = "手动修复模块上次加载时导致程序退出，已停用：";

// A call for a plug-in, or an operation of one, that is not there. Not a
// validation error: the routes answer it as any other failure.
class RetouchUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A plug-in that passed every check. Each call checks the plug-in's result
// (null, size, channels) and throws std::runtime_error for a malformed one or
// for a failure the plug-in reports; no call lets the plug-in crash the host
// through a bad result.
class RetouchModule {
public:
    struct Exports;
    RetouchModule(std::filesystem::path folder, void* handle, std::unique_ptr<Exports> exports);
    ~RetouchModule();

    const std::filesystem::path& folder() const { return folder_; }
    // Whether the plug-in has the optional operation (rasterize_mask_strokes,
    // rasterize_stroke, apply_soft_skin, apply_heal, apply_clone, _apply_paint, capabilities).
    bool has(const std::string& operation) const;

    JsonValue capabilities() const;
    Image apply_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                           const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                           const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes,
                           const std::optional<std::string>& backend = std::nullopt) const;
    // None when the strokes paint nothing.
    std::optional<Image> rasterize_mask_strokes(const std::vector<BrushStroke>& strokes, int width, int height) const;
    Image rasterize_stroke(const BrushStroke& stroke, int width, int height) const;
    Image apply_soft_skin(const Image& image, const Image* mask, double strength, double texture_preserve,
                          const std::optional<std::string>& backend = std::nullopt) const;
    Image apply_heal(const Image& image, const Image* mask, double strength,
                     const std::optional<std::string>& backend = std::nullopt) const;
    Image apply_clone(const Image& image, const Image* mask, NormalizedPoint source_point, double strength,
                      const std::optional<std::string>& backend = std::nullopt) const;
    Image apply_paint(const Image& image, const Image* mask, double strength,
                      const std::optional<std::string>& color = std::nullopt, double texture_preserve = 0.7) const;

private:
    std::filesystem::path folder_;
    void* handle_;
    std::unique_ptr<Exports> exports_;
};

// The plug-in cache. The process has one (retouch_loader()); tests make their
// own with their own folders.
class RetouchLoader {
public:
    // program_folders: the folders tried after FOTARO_RETOUCH_MODULE's.
    // state_folder: where the load marker and the disabled list are kept
    // (see the file comment); empty for no marking.
    explicit RetouchLoader(std::function<std::vector<std::filesystem::path>()> program_folders,
                           std::filesystem::path state_folder = {});

    // The candidate folders, absolute with links resolved, duplicates dropped.
    std::vector<std::filesystem::path> candidate_paths() const;
    // The active plug-in or null; see the file comment.
    std::shared_ptr<const RetouchModule> get_retouch_module();

    // {"manualRetouch", "neckMask", "pluginApiVersion"[, "pluginVersion"]}, and
    // "pluginDisabledReason" when a plug-in is passed over after a crash in its load.
    JsonValue retouch_capabilities();
    // The plug-in's render; throws RetouchUnavailable(RETOUCH_NOT_INSTALLED) without one.
    Image apply_retouch(const Image& image, const GlobalAdjustments& global_adjustments,
                        const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                        const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes,
                        const std::optional<std::string>& backend = std::nullopt);
    // The neck mask; throws RetouchUnavailable(RETOUCH_NOT_INSTALLED) without a plug-in
    // and RetouchUnavailable(RETOUCH_INCOMPATIBLE) when it cannot rasterise masks.
    std::optional<Image> rasterize_retouch_mask(const std::vector<BrushStroke>& strokes, int width, int height);
    // The active plug-in when it has operation, else RetouchUnavailable(RETOUCH_NOT_INSTALLED).
    std::shared_ptr<const RetouchModule> module_with(const std::string& operation);

private:
    std::shared_ptr<const RetouchModule> load_from(const std::filesystem::path& folder) const;
    std::shared_ptr<const RetouchModule> marked_load_from(const std::filesystem::path& folder) const;
    void read_load_records();
    std::optional<std::string> disabled_reason();

    std::function<std::vector<std::filesystem::path>()> program_folders_;
    std::mutex mutex_;
    CrashedLoads crashed_loads_;                          // guarded by mutex_
    bool records_read_ = false;                           // guarded by mutex_
    std::vector<std::filesystem::path> crashed_folders_;  // passed over in this run; guarded by mutex_
    std::shared_ptr<const RetouchModule> cached_;
    std::vector<std::shared_ptr<const RetouchModule>> loaded_;  // never unloaded
};

// Packaged (a bundle or a system install, see core/storage.h): plugins/retouch_module
// and retouch_module in the installation folder; otherwise retouch_module beside the executable,
// then in the current folder.
std::vector<std::filesystem::path> program_retouch_folders();

// The process-wide loader over program_retouch_folders().
RetouchLoader& retouch_loader();
std::shared_ptr<const RetouchModule> get_retouch_module();
JsonValue retouch_capabilities();
Image apply_retouch(const Image& image, const GlobalAdjustments& global_adjustments,
                    const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                    const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes,
                    const std::optional<std::string>& backend = std::nullopt);
std::optional<Image> rasterize_retouch_mask(const std::vector<BrushStroke>& strokes, int width, int height);

// The brush operations, each handed to the active plug-in's export of the same
// name; RetouchUnavailable(RETOUCH_NOT_INSTALLED) when there is none.
Image rasterize_stroke(const BrushStroke& stroke, int width, int height);
std::optional<Image> rasterize_mask_strokes(const std::vector<BrushStroke>& strokes, int width, int height);
Image apply_soft_skin(const Image& image, const Image* mask, double strength, double texture_preserve,
                      const std::optional<std::string>& backend = std::nullopt);
Image apply_heal(const Image& image, const Image* mask, double strength,
                 const std::optional<std::string>& backend = std::nullopt);
Image apply_clone(const Image& image, const Image* mask, NormalizedPoint source_point, double strength,
                  const std::optional<std::string>& backend = std::nullopt);
Image apply_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                       const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                       const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes = {},
                       const std::optional<std::string>& backend = std::nullopt);
namespace detail {
Image apply_paint(const Image& image, const Image* mask, double strength,
                  const std::optional<std::string>& color = std::nullopt, double texture_preserve = 0.7);
}  // namespace detail

// The per-pixel maximum of the masks (a new mask), or none for an empty list.
// Throws InvalidValue when a mask is not 8-bit single-channel or the sizes differ.
std::optional<Image> combine_masks(const std::vector<Image>& masks);

}  // namespace fotaro
