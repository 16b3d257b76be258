#pragma once
// The image work of the editor's routes: reading a source, the reduced
// preview, rendering an edit state, and encoding for the page (data
// addresses) and for the results folder.
#include "color_adjustment/edit_state.h"
#include "color_adjustment/face_analysis.h"
#include "color_adjustment/image.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace fotaro {

inline constexpr int DEFAULT_PREVIEW_SIDE = 1600;
inline constexpr int MIN_PREVIEW_SIDE = 16;
inline constexpr int MAX_PREVIEW_SIDE = 2400;
inline constexpr int PREVIEW_JPEG_QUALITY = 82;
inline constexpr int DEFAULT_DATA_URL_QUALITY = 88;
// How long a plug-in may take over a preview and over a full-size apply.
inline constexpr std::chrono::milliseconds PREVIEW_PLUGIN_TIME_LIMIT{5000};
inline constexpr std::chrono::milliseconds APPLY_PLUGIN_TIME_LIMIT{120000};

// The file decoded whole with its EXIF orientation applied: RGBA when the
// oriented image has an alpha channel, else RGB. An image of more than
// MAX_IMAGE_PIXELS is refused (InvalidValue) before its pixels are decoded;
// one that cannot be decoded throws InvalidValue with the decoder's reason.
Image load_color_adjustment_image(const std::filesystem::path& file);

// What the decoded file will take: width x height x 4 bytes, read from its
// header; 0 when it cannot be read (the decode then says why).
std::size_t decoded_image_bytes(const std::filesystem::path& file);

// Width and height bounds from a request's previewSize: null for 1600 x 1600,
// {"width", "height"} or [width, height], each an integer (fractions dropped,
// integer text accepted) in 16 ... 2400. Throws InvalidValue otherwise.
std::pair<int, int> preview_bounds(const JsonValue& preview_size);
// The image scaled down with Lanczos resampling to fit the bounds, keeping its
// aspect ratio; never enlarged (a copy when it fits already).
Image fit_within(const Image& image, int max_width, int max_height);

// Whether rendering the state reads the face analysis (its balance masks):
// face balance is on, or a plug-in renders. Without it, an analysis is not
// worth building.
bool render_uses_analysis(const ParsedEditState& state);

// Renders the parsed state: the plug-in's render when it offers manual
// retouch, else the global adjustments and the face balance. Balance masks are
// built only for a ready analysis; a scope of face and neck needs the
// plug-in's neck mask and falls back to the face alone without one.
//
// The plug-in runs in a helper process (core/guarded_call.h): when it crashes
// or gives no answer within plugin_time_limit, the built-in render answers
// (strokes left out) and the plug-in is not called again in this process.
Image render_color_adjustment_state(const Image& image, const ParsedEditState& state, const FaceAnalysis* analysis,
                                    std::chrono::milliseconds plugin_time_limit = PREVIEW_PLUGIN_TIME_LIMIT);

// {localOnly, opencv, numericArrays, faceLandmarkerModel} and then the retouch
// capabilities. model_dir holds the face-mesh models.
JsonValue color_adjustment_capabilities(const std::filesystem::path& model_dir);

// "data:image/png;base64,..." or, for JPG/JPEG (any case), an RGB JPEG at the
// quality clamped to 40 ... 95. Throws InvalidValue "预览图片格式无效" for any
// other format and "预览图片过大" for an empty or oversized text.
std::string color_adjustment_data_url(const Image& image, const std::string& format = "PNG",
                                      int quality = DEFAULT_DATA_URL_QUALITY);
// The PNG of an edited result, alpha kept, compressed at PNG_FAST_LEVEL.
std::string encode_result_png(const Image& image);

}  // namespace fotaro
