#include "color_adjustment/retouch_loader.h"

#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/mask_ops.h"
#include "core/errors.h"
#include "core/image_check.h"  // MAX_IMAGE_PIXELS
#include "core/logging.h"
#include "core/storage.h"
#include "fotaro_retouch.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fotaro {

namespace fs = std::filesystem;

struct RetouchModule::Exports {
    decltype(&fotaro_retouch_apply_edit_state) apply_edit_state = nullptr;
    decltype(&fotaro_retouch_free) free = nullptr;
    decltype(&fotaro_retouch_capabilities) capabilities = nullptr;
    decltype(&fotaro_retouch_rasterize_mask_strokes) rasterize_mask_strokes = nullptr;
    decltype(&fotaro_retouch_rasterize_stroke) rasterize_stroke = nullptr;
    decltype(&fotaro_retouch_apply_soft_skin) apply_soft_skin = nullptr;
    decltype(&fotaro_retouch_apply_heal) apply_heal = nullptr;
    decltype(&fotaro_retouch_apply_clone) apply_clone = nullptr;
    decltype(&fotaro_retouch_apply_paint) apply_paint = nullptr;
};

namespace {

// The module name the loaded plug-in goes by in the log.
const char* const MODULE_NAME = "_fotaro_external_retouch";
const char* const MANIFEST = "plugin.json";
constexpr std::uintmax_t MAX_MANIFEST_BYTES = 64 * 1024;
constexpr std::size_t MAX_CAPABILITIES_BYTES = 64 * 1024;

std::string trimmed_lower(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool retouch_disabled() {
    const char* value = std::getenv("FOTARO_DISABLE_RETOUCH");
    if (!value) return false;
    const std::string flag = trimmed_lower(value);
    return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

bool truthy(const JsonValue& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return !value.empty();
}

// --- Images across the boundary ---

fotaro_image view_of(const Image& image) {
    return {image.width(), image.height(), image.channels(), image.width() * image.channels(),
            const_cast<std::uint8_t*>(image.data())};
}

// A copy of a C image after checking it; nullopt when its fields are unusable.
std::optional<Image> copy_of(const fotaro_image& image) {
    if (!image.pixels || image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
        static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) > MAX_IMAGE_PIXELS ||
        image.stride < image.width * image.channels) {
        return std::nullopt;
    }
    // Filled row by row: no zeroing first, the images are megabytes.
    const std::size_t row = static_cast<std::size_t>(image.width) * image.channels;
    std::vector<std::uint8_t> pixels;
    pixels.reserve(row * image.height);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* from = image.pixels + static_cast<std::size_t>(y) * image.stride;
        pixels.insert(pixels.end(), from, from + row);
    }
    return Image(image.width, image.height, image.channels, std::move(pixels));
}

// Hands an image to a caller of the host table, allocated with malloc.
int32_t hand_out(const Image& image, fotaro_image* out) {
    auto* pixels = static_cast<std::uint8_t*>(std::malloc(image.pixels().size()));
    if (!pixels) return FOTARO_RETOUCH_FAILED;
    std::memcpy(pixels, image.data(), image.pixels().size());
    *out = view_of(image);
    out->pixels = pixels;
    return FOTARO_RETOUCH_OK;
}

void write_message(fotaro_retouch_error* error, const char* message) {
    if (!error) return;
    std::strncpy(error->message, message, sizeof error->message - 1);
    error->message[sizeof error->message - 1] = '\0';
}

// Runs a host-table operation for the plug-in: any exception becomes a status.
template <typename Work>
int32_t host_call(fotaro_retouch_error* error, Work work) {
    try {
        return work();
    } catch (const InvalidValue& failure) {
        write_message(error, failure.what());
        return FOTARO_RETOUCH_INVALID;
    } catch (const std::exception& failure) {
        write_message(error, failure.what());
        return FOTARO_RETOUCH_FAILED;
    } catch (...) {
        write_message(error, "unknown failure");
        return FOTARO_RETOUCH_FAILED;
    }
}

Image required(const fotaro_image* image) {
    if (!image) throw InvalidValue("image is missing");
    std::optional<Image> copy = copy_of(*image);
    if (!copy) throw InvalidValue("image is malformed");
    return std::move(*copy);
}

// What base_render needs of the request under way.
struct RenderContext {
    const Image& source;
    const GlobalAdjustments& global_adjustments;
    const BalanceSettings& balance_settings;
    const BalanceMasks* masks;
};

bool is_view_of(const fotaro_image& view, const Image& image) {
    return view.pixels == image.data() && view.width == image.width() && view.height == image.height() &&
           view.channels == image.channels() && view.stride == image.width() * image.channels();
}

int32_t host_base_render(const void* context, const fotaro_image* image, fotaro_image* out,
                         fotaro_retouch_error* error) {
    return host_call(error, [&] {
        if (!context || !out) throw InvalidValue("context and out are required");
        const auto& render = *static_cast<const RenderContext*>(context);
        // apply_base_edit_state with the balance masks or none, without copying the masks, nor the
        // request's own image when the plug-in hands that back unchanged.
        std::optional<Image> copy;
        if (!image || !is_view_of(*image, render.source)) copy = required(image);
        const Image& source = copy ? *copy : render.source;
        if (source.channels() != 3 && source.channels() != 4) throw InvalidValue("image must be RGB or RGBA");
        const Image adjusted = apply_global_adjustments(source, render.global_adjustments);
        // A balance that is off or at strength 0 leaves the image as it is.
        const BalanceSettings& balance = render.balance_settings;
        if (!balance.enabled() || balance.strength() == 0) return hand_out(adjusted, out);
        if (!render.masks) return hand_out(apply_face_balance(adjusted, nullptr, render.balance_settings), out);
        return hand_out(apply_face_balance(adjusted, *render.masks, render.balance_settings), out);
    });
}

int32_t host_blend_mask(const fotaro_image* image, const fotaro_image* edited, const fotaro_image* mask,
                        double strength, fotaro_image* out, fotaro_retouch_error* error) {
    return host_call(error, [&] {
        if (!out) throw InvalidValue("out is required");
        return hand_out(detail::blend_mask(required(image), required(edited), required(mask), strength), out);
    });
}

int32_t host_single_mask_balance(const fotaro_image* image, const fotaro_image* mask,
                                 const fotaro_balance_settings* settings, fotaro_image* out,
                                 fotaro_retouch_error* error) {
    return host_call(error, [&] {
        if (!settings || !out) throw InvalidValue("settings and out are required");
        BalanceSettings::Fields fields;
        fields.enabled = settings->enabled != 0;
        fields.sensitivity = settings->sensitivity;
        fields.strength = settings->strength;
        fields.scope = settings->scope ? settings->scope : "face";
        const Image source = required(image);
        std::optional<Image> single;
        if (mask) single = required(mask);
        return hand_out(apply_face_balance(source, single ? &*single : nullptr, BalanceSettings(fields)), out);
    });
}

void host_free_image(fotaro_image* image) {
    if (!image) return;
    std::free(image->pixels);
    image->pixels = nullptr;
}

const fotaro_retouch_host HOST_TABLE = {FOTARO_RETOUCH_ABI_VERSION, host_base_render, host_blend_mask,
                                        host_single_mask_balance, host_free_image};

// Strokes as C structs; the texts point into the strokes, which must outlive this.
class CStrokes {
public:
    explicit CStrokes(const std::vector<BrushStroke>& strokes) {
        points_.reserve(strokes.size());
        for (const BrushStroke& stroke : strokes) {
            std::vector<fotaro_point>& points = points_.emplace_back();
            for (const NormalizedPoint& point : stroke.points()) points.push_back({point.x, point.y});
            fotaro_stroke c{};
            c.tool = stroke.tool().c_str();
            c.points = points.data();
            c.point_count = static_cast<int32_t>(points.size());
            c.size = stroke.size();
            c.feather = stroke.feather();
            c.strength = stroke.strength();
            c.texture_preserve = stroke.texture_preserve();
            c.has_source_point = stroke.source_point().has_value();
            if (stroke.source_point()) c.source_point = {stroke.source_point()->x, stroke.source_point()->y};
            c.scope = stroke.scope().c_str();
            c.color = stroke.color() ? stroke.color()->c_str() : nullptr;
            strokes_.push_back(c);
        }
    }
    const fotaro_stroke* data() const { return strokes_.empty() ? nullptr : strokes_.data(); }
    int32_t count() const { return static_cast<int32_t>(strokes_.size()); }

private:
    std::vector<std::vector<fotaro_point>> points_;
    std::vector<fotaro_stroke> strokes_;
};

const char* backend_of(const std::optional<std::string>& backend) { return backend ? backend->c_str() : nullptr; }

template <typename Symbol>
Symbol symbol(void* handle, const char* name) {
    return reinterpret_cast<Symbol>(dlsym(handle, name));
}

bool manifest_accepted(const fs::path& folder) {
    const fs::path manifest = folder / MANIFEST;
    std::error_code error;
    if (!fs::exists(manifest, error)) return true;
    const std::uintmax_t size = fs::file_size(manifest, error);
    if (error || size > MAX_MANIFEST_BYTES) return false;
    std::ifstream in(manifest, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return false;
    const JsonValue json = JsonValue::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    const auto id = json.find("id");
    const auto version = json.find("apiVersion");
    return id != json.end() && *id == "manual-retouch" && version != json.end() && version->is_number() &&
           version->get<double>() == 1;
}

void debug(const std::string& message) { logger().debug(message); }

// What a load marker records of a folder: the folder and its entry file's size
// and change time, so that a replaced plug-in is tried again. Null without the file.
nlohmann::json entry_identity(const fs::path& folder) {
    struct stat info {};
    if (::stat((folder / RETOUCH_ENTRY_FILE).c_str(), &info) != 0) return nullptr;
    return {{"folder", folder.string()},
            {"size", static_cast<std::int64_t>(info.st_size)},
            {"modified_ns", static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec}};
}

}  // namespace

// --- RetouchModule ---

RetouchModule::RetouchModule(fs::path folder, void* handle, std::unique_ptr<Exports> exports)
    : folder_(std::move(folder)), handle_(handle), exports_(std::move(exports)) {}

// The plug-in stays mapped: its code may still be in use on other threads.
RetouchModule::~RetouchModule() = default;

bool RetouchModule::has(const std::string& operation) const {
    const Exports& e = *exports_;
    if (operation == "capabilities") return e.capabilities;
    if (operation == "rasterize_mask_strokes") return e.rasterize_mask_strokes;
    if (operation == "rasterize_stroke") return e.rasterize_stroke;
    if (operation == "apply_soft_skin") return e.apply_soft_skin;
    if (operation == "apply_heal") return e.apply_heal;
    if (operation == "apply_clone") return e.apply_clone;
    if (operation == "_apply_paint") return e.apply_paint;
    return operation == "apply_edit_state";
}

namespace {

// Calls a plug-in operation that writes an image to out and checks what comes
// back: status, then shape (expected channels, and the expected size unless
// any_size). The plug-in's memory is always given back.
template <typename Call>
std::optional<Image> image_result(const RetouchModule::Exports& e, const char* operation, Call call,
                                  std::vector<int> channels, int width, int height, bool may_be_none = false,
                                  bool any_size = false) {
    fotaro_image out{};
    fotaro_retouch_error error{};
    const int32_t status = call(&out, &error);
    std::optional<Image> image;
    if (status == FOTARO_RETOUCH_OK && out.pixels) image = copy_of(out);
    if (out.pixels) e.free(out.pixels);
    const std::string name = std::string("retouch plug-in ") + operation;
    if (status != FOTARO_RETOUCH_OK) {
        error.message[sizeof error.message - 1] = '\0';
        throw std::runtime_error(name + " failed: " + error.message);
    }
    if (!out.pixels && may_be_none) return std::nullopt;
    if (!image || std::find(channels.begin(), channels.end(), image->channels()) == channels.end() ||
        (!any_size && (image->width() != width || image->height() != height))) {
        throw std::runtime_error(name + " returned a malformed image");
    }
    return image;
}

const std::vector<int> RGB_OR_RGBA = {3, 4};
const std::vector<int> MASK = {1};

}  // namespace

JsonValue RetouchModule::capabilities() const {
    if (!exports_->capabilities) throw std::runtime_error("retouch plug-in has no capabilities");
    char* text = nullptr;
    fotaro_retouch_error error{};
    const int32_t status = exports_->capabilities(&text, &error);
    std::string json;
    if (text) json.assign(text, strnlen(text, MAX_CAPABILITIES_BYTES + 1));
    if (text) exports_->free(text);
    if (status != FOTARO_RETOUCH_OK || !text || json.size() > MAX_CAPABILITIES_BYTES) {
        throw std::runtime_error("retouch plug-in capabilities failed");
    }
    return JsonValue::parse(json);
}

Image RetouchModule::apply_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                                      const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                                      const std::vector<BrushStroke>& strokes,
                                      const std::vector<BrushStroke>& neck_mask_strokes,
                                      const std::optional<std::string>& backend) const {
    if (image.channels() != 3 && image.channels() != 4) throw InvalidValue("image must be RGB or RGBA");
    const RenderContext context{image, global_adjustments, balance_settings, analysis_masks};
    const std::string adjustments = global_adjustments.to_json().dump();
    std::vector<fotaro_named_mask> masks;
    if (analysis_masks) {
        for (const auto& [name, mask] : analysis_masks->entries()) masks.push_back({name.c_str(), view_of(mask)});
    }
    const CStrokes c_strokes(strokes), c_neck(neck_mask_strokes);
    fotaro_edit_request request{};
    request.context = &context;
    request.global_adjustments_json = adjustments.c_str();
    request.balance_settings = {balance_settings.enabled(), balance_settings.sensitivity(), balance_settings.strength(),
                                balance_settings.scope().c_str()};
    request.masks = masks.empty() ? nullptr : masks.data();
    request.mask_count = static_cast<int32_t>(masks.size());
    request.strokes = c_strokes.data();
    request.stroke_count = c_strokes.count();
    request.neck_mask_strokes = c_neck.data();
    request.neck_mask_stroke_count = c_neck.count();
    request.backend = backend_of(backend);
    const fotaro_image source = view_of(image);
    return *image_result(
        *exports_, "apply_edit_state",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->apply_edit_state(&source, &request, out, error);
        },
        RGB_OR_RGBA, image.width(), image.height());
}

std::optional<Image> RetouchModule::rasterize_mask_strokes(const std::vector<BrushStroke>& strokes, int width,
                                                           int height) const {
    if (!exports_->rasterize_mask_strokes) throw RetouchUnavailable(RETOUCH_INCOMPATIBLE);
    const CStrokes c_strokes(strokes);
    // Any well-formed mask passes; the balance-mask builder checks its size.
    return image_result(
        *exports_, "rasterize_mask_strokes",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->rasterize_mask_strokes(c_strokes.data(), c_strokes.count(), width, height, out, error);
        },
        {1, 2, 3, 4}, width, height, true, true);
}

Image RetouchModule::rasterize_stroke(const BrushStroke& stroke, int width, int height) const {
    if (!exports_->rasterize_stroke) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    const CStrokes c_strokes({stroke});
    return *image_result(
        *exports_, "rasterize_stroke",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->rasterize_stroke(c_strokes.data(), width, height, out, error);
        },
        MASK, width, height);
}

Image RetouchModule::apply_soft_skin(const Image& image, const Image* mask, double strength, double texture_preserve,
                                     const std::optional<std::string>& backend) const {
    if (!exports_->apply_soft_skin) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    const fotaro_image source = view_of(image), m = mask ? view_of(*mask) : fotaro_image{};
    return *image_result(
        *exports_, "apply_soft_skin",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->apply_soft_skin(&source, mask ? &m : nullptr, strength, texture_preserve,
                                             backend_of(backend), out, error);
        },
        RGB_OR_RGBA, image.width(), image.height());
}

Image RetouchModule::apply_heal(const Image& image, const Image* mask, double strength,
                                const std::optional<std::string>& backend) const {
    if (!exports_->apply_heal) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    const fotaro_image source = view_of(image), m = mask ? view_of(*mask) : fotaro_image{};
    return *image_result(
        *exports_, "apply_heal",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->apply_heal(&source, mask ? &m : nullptr, strength, backend_of(backend), out, error);
        },
        RGB_OR_RGBA, image.width(), image.height());
}

Image RetouchModule::apply_clone(const Image& image, const Image* mask, NormalizedPoint source_point, double strength,
                                 const std::optional<std::string>& backend) const {
    if (!exports_->apply_clone) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    const fotaro_image source = view_of(image), m = mask ? view_of(*mask) : fotaro_image{};
    const fotaro_point point{source_point.x, source_point.y};
    return *image_result(
        *exports_, "apply_clone",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->apply_clone(&source, mask ? &m : nullptr, &point, strength, backend_of(backend), out,
                                         error);
        },
        RGB_OR_RGBA, image.width(), image.height());
}

Image RetouchModule::apply_paint(const Image& image, const Image* mask, double strength,
                                 const std::optional<std::string>& color, double texture_preserve) const {
    if (!exports_->apply_paint) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    const fotaro_image source = view_of(image), m = mask ? view_of(*mask) : fotaro_image{};
    return *image_result(
        *exports_, "_apply_paint",
        [&](fotaro_image* out, fotaro_retouch_error* error) {
            return exports_->apply_paint(&source, mask ? &m : nullptr, strength, backend_of(color), texture_preserve,
                                         out, error);
        },
        RGB_OR_RGBA, image.width(), image.height());
}

// --- RetouchLoader ---

RetouchLoader::RetouchLoader(std::function<std::vector<fs::path>()> program_folders, fs::path state_folder)
    : program_folders_(std::move(program_folders)), crashed_loads_(std::move(state_folder), "retouch") {}

std::vector<fs::path> RetouchLoader::candidate_paths() const {
    std::vector<fs::path> raw;
    if (const char* list = std::getenv("FOTARO_RETOUCH_MODULE")) {
        std::string items = list;
        std::size_t start = 0;
        while (start <= items.size()) {
            const std::size_t end = std::min(items.find(':', start), items.size());
            std::string item = items.substr(start, end - start);
            start = end + 1;
            if (item.find_first_not_of(" \t\r\n") == std::string::npos) continue;
            const char* home = std::getenv("HOME");
            if (item[0] == '~' && home && (item.size() == 1 || item[1] == '/')) item = home + item.substr(1);
            raw.emplace_back(item);
        }
    }
    for (fs::path& folder : program_folders_()) raw.push_back(std::move(folder));
    std::vector<fs::path> candidates;
    for (const fs::path& folder : raw) {
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
        if (error) continue;
        if (std::find(candidates.begin(), candidates.end(), resolved) == candidates.end()) {
            candidates.push_back(std::move(resolved));
        }
    }
    return candidates;
}

std::shared_ptr<const RetouchModule> RetouchLoader::load_from(const fs::path& folder) const {
    if (!manifest_accepted(folder)) {
        debug("retouch plug-in skipped (manifest): " + folder.string());
        return nullptr;
    }
    const fs::path entry = folder / RETOUCH_ENTRY_FILE;
    std::error_code error;
    if (!fs::is_regular_file(entry, error)) {
        debug("retouch plug-in skipped (no " + std::string(RETOUCH_ENTRY_FILE) + "): " + folder.string());
        return nullptr;
    }
    void* handle = dlopen(entry.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        debug("retouch plug-in skipped (" + std::string(reason ? reason : "dlopen failed") + ")");
        return nullptr;
    }
    auto reject = [&](const std::string& reason) -> std::shared_ptr<const RetouchModule> {
        debug("retouch plug-in skipped (" + reason + "): " + folder.string());
        dlclose(handle);
        return nullptr;
    };
    const auto abi_version = symbol<decltype(&fotaro_retouch_abi_version)>(handle, "fotaro_retouch_abi_version");
    if (!abi_version || abi_version() != FOTARO_RETOUCH_ABI_VERSION) return reject("interface version");
    const auto init = symbol<decltype(&fotaro_retouch_init)>(handle, "fotaro_retouch_init");
    auto exports = std::make_unique<RetouchModule::Exports>();
    exports->free = symbol<decltype(exports->free)>(handle, "fotaro_retouch_free");
    if (!init || !exports->free) return reject("no init or free");
    fotaro_retouch_error init_error{};
    if (init(&HOST_TABLE, &init_error) != FOTARO_RETOUCH_OK) {
        init_error.message[sizeof init_error.message - 1] = '\0';
        return reject(std::string("init failed: ") + init_error.message);
    }
    RetouchModule::Exports& e = *exports;
    e.apply_edit_state = symbol<decltype(e.apply_edit_state)>(handle, "fotaro_retouch_apply_edit_state");
    if (!e.apply_edit_state) return reject("no apply_edit_state");
    e.capabilities = symbol<decltype(e.capabilities)>(handle, "fotaro_retouch_capabilities");
    e.rasterize_mask_strokes =
        symbol<decltype(e.rasterize_mask_strokes)>(handle, "fotaro_retouch_rasterize_mask_strokes");
    e.rasterize_stroke = symbol<decltype(e.rasterize_stroke)>(handle, "fotaro_retouch_rasterize_stroke");
    e.apply_soft_skin = symbol<decltype(e.apply_soft_skin)>(handle, "fotaro_retouch_apply_soft_skin");
    e.apply_heal = symbol<decltype(e.apply_heal)>(handle, "fotaro_retouch_apply_heal");
    e.apply_clone = symbol<decltype(e.apply_clone)>(handle, "fotaro_retouch_apply_clone");
    e.apply_paint = symbol<decltype(e.apply_paint)>(handle, "fotaro_retouch_apply_paint");
    debug("retouch plug-in " + std::string(MODULE_NAME) + " loaded from " + folder.string());
    return std::make_shared<const RetouchModule>(folder, handle, std::move(exports));
}

// Called with mutex_ held, before this process loads anything itself.
void RetouchLoader::read_load_records() {
    if (records_read_) return;
    records_read_ = true;
    const auto still_current = [](const nlohmann::json& record) {
        const nlohmann::json folder = record.value("folder", nlohmann::json());
        return folder.is_string() && entry_identity(folder.get<std::string>()) == record;
    };
    for (const nlohmann::json& record : crashed_loads_.crashed(still_current)) {
        crashed_folders_.emplace_back(record["folder"].get<std::string>());
        logger().error("Retouch plug-in disabled: the program ended while loading it from " +
                       crashed_folders_.back().string());
    }
}

// load_from with the load marked.
std::shared_ptr<const RetouchModule> RetouchLoader::marked_load_from(const fs::path& folder) const {
    if (std::find(crashed_folders_.begin(), crashed_folders_.end(), folder) != crashed_folders_.end()) return nullptr;
    const nlohmann::json identity = entry_identity(folder);
    if (identity.is_null()) return load_from(folder);  // nothing to open
    const CrashedLoads::Marking marking = crashed_loads_.mark(identity);
    return load_from(folder);
}

std::optional<std::string> RetouchLoader::disabled_reason() {
    std::lock_guard lock(mutex_);
    if (crashed_folders_.empty()) return std::nullopt;
    std::string folders;
    for (const fs::path& folder : crashed_folders_) folders += (folders.empty() ? "" : "、") + folder.string();
    return RETOUCH_DISABLED_AFTER_CRASH + folders;
}

std::shared_ptr<const RetouchModule> RetouchLoader::get_retouch_module() {
    std::lock_guard lock(mutex_);
    if (retouch_disabled()) return nullptr;
    read_load_records();
    const std::vector<fs::path> candidates = candidate_paths();
    if (cached_ && std::find(candidates.begin(), candidates.end(), cached_->folder()) != candidates.end()) {
        return cached_;
    }
    cached_ = nullptr;
    for (const fs::path& folder : candidates) {
        if (std::shared_ptr<const RetouchModule> module = marked_load_from(folder)) {
            loaded_.push_back(module);
            cached_ = module;
            return module;
        }
    }
    return nullptr;
}

namespace {

JsonValue capabilities_of(const std::shared_ptr<const RetouchModule>& module) {
    const JsonValue without = {{"manualRetouch", false}, {"neckMask", false}, {"pluginApiVersion", 0}};
    if (!module) return without;
    JsonValue answer;
    try {
        answer = module->capabilities();
    } catch (const std::exception& failure) {
        debug(std::string("retouch plug-in capabilities unavailable: ") + failure.what());
        return without;
    }
    if (!answer.is_object() || !truthy(answer.value("manualRetouch", JsonValue()))) return without;
    return {{"manualRetouch", true},
            {"neckMask", answer.contains("neckMask") ? truthy(answer["neckMask"]) : true},
            {"pluginApiVersion", answer.value("pluginApiVersion", JsonValue(1))},
            {"pluginVersion", answer.value("pluginVersion", JsonValue("unknown"))}};
}

}  // namespace

JsonValue RetouchLoader::retouch_capabilities() {
    JsonValue answer = capabilities_of(get_retouch_module());
    if (std::optional<std::string> reason = disabled_reason()) answer["pluginDisabledReason"] = *reason;
    return answer;
}

Image RetouchLoader::apply_retouch(const Image& image, const GlobalAdjustments& global_adjustments,
                                   const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                                   const std::vector<BrushStroke>& strokes,
                                   const std::vector<BrushStroke>& neck_mask_strokes,
                                   const std::optional<std::string>& backend) {
    const std::shared_ptr<const RetouchModule> module = get_retouch_module();
    if (!module) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    return module->apply_edit_state(image, global_adjustments, balance_settings, analysis_masks, strokes,
                                    neck_mask_strokes, backend);
}

std::optional<Image> RetouchLoader::rasterize_retouch_mask(const std::vector<BrushStroke>& strokes, int width,
                                                           int height) {
    const std::shared_ptr<const RetouchModule> module = get_retouch_module();
    if (!module) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    return module->rasterize_mask_strokes(strokes, width, height);
}

std::shared_ptr<const RetouchModule> RetouchLoader::module_with(const std::string& operation) {
    std::shared_ptr<const RetouchModule> module = get_retouch_module();
    if (!module || !module->has(operation)) throw RetouchUnavailable(RETOUCH_NOT_INSTALLED);
    return module;
}

// --- The process-wide loader ---

std::vector<fs::path> program_retouch_folders() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    const fs::path exe_dir = error ? fs::current_path() : exe.parent_path();
    if (const StoragePaths& paths = storage_paths(); paths.packaged) {
        return {paths.exe_dir / "plugins" / "retouch_module", paths.exe_dir / "retouch_module"};
    }
    return {exe_dir / "retouch_module", fs::current_path(error) / "retouch_module"};
}

RetouchLoader& retouch_loader() {
    static RetouchLoader loader(program_retouch_folders, storage_paths().writable_dir);
    return loader;
}

std::shared_ptr<const RetouchModule> get_retouch_module() { return retouch_loader().get_retouch_module(); }
JsonValue retouch_capabilities() { return retouch_loader().retouch_capabilities(); }

Image apply_retouch(const Image& image, const GlobalAdjustments& global_adjustments,
                    const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                    const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes,
                    const std::optional<std::string>& backend) {
    return retouch_loader().apply_retouch(image, global_adjustments, balance_settings, analysis_masks, strokes,
                                          neck_mask_strokes, backend);
}

std::optional<Image> rasterize_retouch_mask(const std::vector<BrushStroke>& strokes, int width, int height) {
    return retouch_loader().rasterize_retouch_mask(strokes, width, height);
}

Image rasterize_stroke(const BrushStroke& stroke, int width, int height) {
    return retouch_loader().module_with("rasterize_stroke")->rasterize_stroke(stroke, width, height);
}

std::optional<Image> rasterize_mask_strokes(const std::vector<BrushStroke>& strokes, int width, int height) {
    return retouch_loader().module_with("rasterize_mask_strokes")->rasterize_mask_strokes(strokes, width, height);
}

Image apply_soft_skin(const Image& image, const Image* mask, double strength, double texture_preserve,
                      const std::optional<std::string>& backend) {
    return retouch_loader()
        .module_with("apply_soft_skin")
        ->apply_soft_skin(image, mask, strength, texture_preserve, backend);
}

Image apply_heal(const Image& image, const Image* mask, double strength, const std::optional<std::string>& backend) {
    return retouch_loader().module_with("apply_heal")->apply_heal(image, mask, strength, backend);
}

Image apply_clone(const Image& image, const Image* mask, NormalizedPoint source_point, double strength,
                  const std::optional<std::string>& backend) {
    return retouch_loader().module_with("apply_clone")->apply_clone(image, mask, source_point, strength, backend);
}

Image apply_edit_state(const Image& image, const GlobalAdjustments& global_adjustments,
                       const BalanceSettings& balance_settings, const BalanceMasks* analysis_masks,
                       const std::vector<BrushStroke>& strokes, const std::vector<BrushStroke>& neck_mask_strokes,
                       const std::optional<std::string>& backend) {
    return retouch_loader()
        .module_with("apply_edit_state")
        ->apply_edit_state(image, global_adjustments, balance_settings, analysis_masks, strokes, neck_mask_strokes,
                           backend);
}

namespace detail {
Image apply_paint(const Image& image, const Image* mask, double strength, const std::optional<std::string>& color,
                  double texture_preserve) {
    return retouch_loader().module_with("_apply_paint")->apply_paint(image, mask, strength, color, texture_preserve);
}
}  // namespace detail

std::optional<Image> combine_masks(const std::vector<Image>& masks) {
    if (masks.empty()) return std::nullopt;
    for (const Image& mask : masks) {
        if (mask.channels() != 1) throw InvalidValue("masks must be 8-bit single-channel images");
    }
    Image combined = masks.front();
    for (std::size_t i = 1; i < masks.size(); ++i) {
        if (!is_mask_of_size(masks[i], combined.width(), combined.height()))
            throw InvalidValue("mask sizes must match");
        combined = lighter_masks(combined, masks[i]);
    }
    return combined;
}

}  // namespace fotaro
