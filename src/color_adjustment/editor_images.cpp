#include "color_adjustment/editor_images.h"

#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/face_balance.h"
#include "color_adjustment/face_mesh.h"
#include "color_adjustment/retouch_loader.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/guarded_call.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/png_writer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

namespace fotaro {
namespace fs = std::filesystem;

namespace {

const char* const MESSAGE_BAD_PREVIEW_SIZE = "预览尺寸无效";
const char* const MESSAGE_PREVIEW_SIZE_RANGE = "预览尺寸必须在 16 到 2400 像素之间";
const char* const MESSAGE_BAD_FORMAT = "预览图片格式无效";
const char* const MESSAGE_PREVIEW_TOO_LARGE = "预览图片过大";
const char* const MESSAGE_TOO_MANY_PIXELS = "图片像素过大，最多支持 4000 万像素";
const char* const MESSAGE_UNREADABLE = "无法读取图片：";

bool truthy(const JsonValue& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return false;
}

// One side of previewSize: an integer, fractions dropped, or integer text.
int preview_side(const JsonValue& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const double number = value.get<double>();
        if (std::abs(number) > 1e9) throw InvalidValue(MESSAGE_PREVIEW_SIZE_RANGE);
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) throw InvalidValue(MESSAGE_BAD_PREVIEW_SIZE);
        if (std::abs(number) > 1e9) throw InvalidValue(MESSAGE_PREVIEW_SIZE_RANGE);
        return static_cast<int>(std::trunc(number));
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
        text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
        std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        if (digits == text.size() || !std::all_of(text.begin() + static_cast<long>(digits), text.end(),
                                                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
            throw InvalidValue(MESSAGE_BAD_PREVIEW_SIZE);
        }
        if (text.size() - digits > 9) throw InvalidValue(MESSAGE_PREVIEW_SIZE_RANGE);
        return std::stoi(text);
    }
    throw InvalidValue(MESSAGE_BAD_PREVIEW_SIZE);
}

std::string jpeg_bytes(const Image& image, int quality) {
    const Image rgb = to_rgb(image);
    void* buffer = nullptr;
    std::size_t size = 0;
    rgb.to_vips().write_to_buffer(
        ".jpg", &buffer, &size,
        vips::VImage::option()->set("Q", std::clamp(quality, 40, 95))->set("optimize_coding", true));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string png_bytes(const Image& image, int level) {
    return encode_png({image.data(), image.width(), image.height(), image.channels()}, std::nullopt, level);
}

std::optional<BalanceSettings> face_only(const BalanceSettings& settings) {
    BalanceSettings::Fields fields = settings.fields();
    fields.scope = "face";
    return BalanceSettings(fields);
}

// Plug-ins that crashed or hung once; the built-in render serves for the
// rest of the process (a loaded plug-in is never unloaded).
Mutex faulted_mutex;
std::set<const RetouchModule*> faulted_plugins GUARDED_BY(faulted_mutex);

bool plugin_faulted(const std::shared_ptr<const RetouchModule>& module) {
    MutexLock lock(faulted_mutex);
    return module && faulted_plugins.contains(module.get());
}

// An image crosses from the helper as width, height, channels and the pixels.
std::size_t write_image(const Image& image, char* out, std::size_t capacity) {
    const std::int32_t shape[3] = {image.width(), image.height(), image.channels()};
    const std::size_t bytes = image.pixels().size();
    if (sizeof shape + bytes > capacity) throw std::length_error("plug-in image larger than expected");
    std::memcpy(out, shape, sizeof shape);
    std::memcpy(out + sizeof shape, image.data(), bytes);
    return sizeof shape + bytes;
}

// Checks what the helper wrote: a faulty plug-in may have written anything.
Image read_image(const std::string& bytes) {
    std::int32_t shape[3];
    if (bytes.size() < sizeof shape) throw std::runtime_error("plug-in answer too short");
    std::memcpy(shape, bytes.data(), sizeof shape);
    const bool valid =
        shape[0] > 0 && shape[1] > 0 && (shape[2] == 1 || shape[2] == 3 || shape[2] == 4) &&
        std::size_t(shape[0]) * std::size_t(shape[1]) * std::size_t(shape[2]) == bytes.size() - sizeof shape;
    if (!valid) throw std::runtime_error("plug-in answer of the wrong shape");
    std::vector<std::uint8_t> pixels(bytes.begin() + sizeof shape, bytes.end());
    return Image(shape[0], shape[1], shape[2], std::move(pixels));
}

std::size_t write_answer(const Image& image, char* out, std::size_t capacity) {
    return write_image(image, out, capacity);
}

// A missing mask is one byte 0; a mask is 1 and then the image.
std::size_t write_answer(const std::optional<Image>& image, char* out, std::size_t capacity) {
    if (capacity == 0) throw std::length_error("no room for the answer");
    out[0] = image ? 1 : 0;
    return image ? 1 + write_image(*image, out + 1, capacity - 1) : 1;
}

template <class T>
T read_answer(const std::string& bytes);
template <>
Image read_answer<Image>(const std::string& bytes) {
    return read_image(bytes);
}
template <>
std::optional<Image> read_answer<std::optional<Image>>(const std::string& bytes) {
    if (bytes.empty() || bytes[0] == 0) return std::nullopt;
    return read_image(bytes.substr(1));
}

// The plug-in call run in a helper process (core/guarded_call.h). A failure
// the plug-in reports is thrown as before; a crash or a hang marks the
// plug-in faulted and gives none, so the caller renders with the built-in.
template <class T, class Call>
std::optional<T> guarded_plugin_call(const std::shared_ptr<const RetouchModule>& module, const char* what,
                                     std::chrono::milliseconds time_limit, std::size_t pixel_bytes, Call call) {
    const GuardedAnswer answer =
        run_guarded([&](char* out, std::size_t capacity) { return write_answer(call(), out, capacity); },
                    pixel_bytes + 64, time_limit);
    if (answer.ok()) return read_answer<T>(answer.bytes);
    if (answer.failure == GuardedFailure::failed) throw std::runtime_error(answer.message);
    if (answer.failure != GuardedFailure::unavailable) {
        MutexLock lock(faulted_mutex);
        if (module) faulted_plugins.insert(module.get());
    }
    logger().warning(std::string("Retouch plug-in ") + what + " failed, using the built-in render: " + answer.message);
    return std::nullopt;
}

}  // namespace

Image load_color_adjustment_image(const fs::path& file) {
    try {
        const vips::VImage header = vips::VImage::new_from_file(file.c_str());
        if (static_cast<std::uint64_t>(header.width()) * static_cast<std::uint64_t>(header.height()) >
            MAX_IMAGE_PIXELS) {
            throw InvalidValue(MESSAGE_TOO_MANY_PIXELS);
        }
        // An upright image is decoded in one streaming pass straight into our
        // buffer; turning one needs the whole decoded image at hand.
        const bool upright =
            header.get_typeof(VIPS_META_ORIENTATION) == 0 || header.get_int(VIPS_META_ORIENTATION) == 1;
        const vips::VImage oriented =
            upright ? vips::VImage::new_from_file(file.c_str(),
                                                  vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                    : header.autorot();
        Image image = Image::from_vips(viewable_image(oriented));
        return image.channels() == 1 ? to_rgb(image) : image;
    } catch (const vips::VError& error) {
        throw InvalidValue(MESSAGE_UNREADABLE + std::string(error.what()));
    }
}

std::size_t decoded_image_bytes(const fs::path& file) {
    try {
        const vips::VImage header = vips::VImage::new_from_file(file.c_str());
        return static_cast<std::size_t>(header.width()) * static_cast<std::size_t>(header.height()) * 4;
    } catch (const vips::VError&) {
        return 0;
    }
}

std::pair<int, int> preview_bounds(const JsonValue& preview_size) {
    if (preview_size.is_null()) return {DEFAULT_PREVIEW_SIDE, DEFAULT_PREVIEW_SIDE};
    JsonValue width, height;
    if (preview_size.is_object()) {
        width = preview_size.value("width", JsonValue());
        height = preview_size.value("height", JsonValue());
    } else if (preview_size.is_array() && preview_size.size() == 2) {
        width = preview_size[0];
        height = preview_size[1];
    } else {
        throw InvalidValue(MESSAGE_BAD_PREVIEW_SIZE);
    }
    const int w = preview_side(width);
    const int h = preview_side(height);
    for (int side : {w, h}) {
        if (side < MIN_PREVIEW_SIDE || side > MAX_PREVIEW_SIDE) throw InvalidValue(MESSAGE_PREVIEW_SIZE_RANGE);
    }
    return {w, h};
}

Image fit_within(const Image& image, int max_width, int max_height) {
    const double scale =
        std::min(static_cast<double>(max_width) / image.width(), static_cast<double>(max_height) / image.height());
    if (scale >= 1) return image;
    const int width = std::clamp(static_cast<int>(std::lround(image.width() * scale)), 1, max_width);
    const int height = std::clamp(static_cast<int>(std::lround(image.height() * scale)), 1, max_height);
    // No box pre-shrink (gap 0): the whole reduction is Lanczos.
    auto options = vips::VImage::option()
                       ->set("kernel", VIPS_KERNEL_LANCZOS3)
                       ->set("gap", 0.0)
                       ->set("vscale", static_cast<double>(height) / image.height());
    const double hscale = static_cast<double>(width) / image.width();
    vips::VImage in = image.to_vips();
    vips::VImage out;
    if (image.has_alpha()) {
        out = in.premultiply().resize(hscale, options).unpremultiply().cast(VIPS_FORMAT_UCHAR);
    } else {
        out = in.resize(hscale, options);
    }
    return Image::from_vips(out);
}

namespace {

bool balance_changes_pixels(const ParsedEditState& state) {
    return state.balance_settings.enabled() && state.balance_settings.strength() != 0;
}

}  // namespace

bool render_uses_analysis(const ParsedEditState& state) {
    return balance_changes_pixels(state) || (!plugin_faulted(get_retouch_module()) &&
                                             truthy(retouch_capabilities().value("manualRetouch", JsonValue())));
}

Image render_color_adjustment_state(const Image& image, const ParsedEditState& state, const FaceAnalysis* analysis,
                                    std::chrono::milliseconds plugin_time_limit) {
    const JsonValue capabilities = retouch_capabilities();
    const std::shared_ptr<const RetouchModule> module = get_retouch_module();
    const bool usable = !plugin_faulted(module);
    const bool manual_retouch = usable && truthy(capabilities.value("manualRetouch", JsonValue()));
    // Without the plug-in the masks serve only the balance: when it changes
    // nothing, the full-size masks are not worth building.
    if (!manual_retouch && !balance_changes_pixels(state)) {
        return apply_global_adjustments(image, state.global_adjustments);
    }
    const bool has_neck_mask = usable && truthy(capabilities.value("neckMask", JsonValue()));
    const bool ready = analysis != nullptr && analysis->ready();
    // The neck mask serves only a face-and-neck balance: otherwise it is not
    // worth a helper process.
    std::optional<Image> neck_mask;
    if (has_neck_mask && ready && state.balance_settings.scope() == "face_neck") {
        std::optional<std::optional<Image>> guarded = guarded_plugin_call<std::optional<Image>>(
            module, "neck mask", plugin_time_limit, image.pixel_count(),
            [&] { return rasterize_retouch_mask(state.neck_mask, image.width(), image.height()); });
        if (guarded) neck_mask = std::move(*guarded);
    }

    BalanceSettings balance = state.balance_settings;
    std::optional<BalanceMasks> masks;
    if (ready) {
        if (!has_neck_mask && balance.scope() == "face_neck") balance = *face_only(balance);
        const bool with_neck = balance.scope() == "face_neck";
        masks = build_face_balance_masks(*analysis, JsonValue::array({image.width(), image.height()}),
                                         with_neck && neck_mask ? &*neck_mask : nullptr);
    }
    if (manual_retouch) {
        std::optional<Image> rendered =
            guarded_plugin_call<Image>(module, "render", plugin_time_limit, image.pixel_count() * 4, [&] {
                return apply_retouch(image, state.global_adjustments, balance, masks ? &*masks : nullptr, state.strokes,
                                     state.neck_mask);
            });
        if (rendered) return std::move(*rendered);
        if (balance.scope() == "face_neck") balance = *face_only(balance);
    }
    AnalysisMasks analysis_masks;
    if (masks) analysis_masks = std::move(*masks);
    return apply_base_edit_state(image, state.global_adjustments, balance, analysis_masks);
}

JsonValue color_adjustment_capabilities(const fs::path& model_dir) {
    std::error_code error;
    const bool model = fs::is_regular_file(model_dir / FACE_DETECTOR_MODEL, error) &&
                       fs::is_regular_file(model_dir / FACE_MESH_MODEL, error);
    const JsonValue retouch = retouch_capabilities();
    JsonValue capabilities = JsonValue::object();
    capabilities["localOnly"] = true;
    capabilities["opencv"] = truthy(retouch.value("manualRetouch", JsonValue()));
    capabilities["numericArrays"] = NUMERIC_ARRAYS_AVAILABLE;
    capabilities["faceLandmarkerModel"] = model;
    for (const auto& [key, value] : retouch.items()) capabilities[key] = value;
    return capabilities;
}

std::string color_adjustment_data_url(const Image& image, const std::string& format, int quality) {
    std::string upper = format;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string type;
    std::string bytes;
    if (upper == "JPG" || upper == "JPEG") {
        type = "image/jpeg";
        bytes = jpeg_bytes(image, quality);
    } else if (upper == "PNG") {
        type = "image/png";
        // Previews favour speed; the data address is thrown away after display.
        bytes = png_bytes(image, PNG_FAST_LEVEL);
    } else {
        throw InvalidValue(MESSAGE_BAD_FORMAT);
    }
    const std::string text = base64_encode(bytes);
    if (text.empty() || text.size() > 2 * MAX_RESULT_BYTES) throw InvalidValue(MESSAGE_PREVIEW_TOO_LARGE);
    return "data:" + type + ";base64," + text;
}

// libdeflate's fast level: within 5 % of zlib's default size; the best level
// took most of a 6000 x 4000 apply.
std::string encode_result_png(const Image& image) { return png_bytes(image, PNG_FAST_LEVEL); }

}  // namespace fotaro
