#pragma once
// How a saved image is written beyond its format: a resolution to record
// (254, 300, 350 or the operator's own dpi), an exact pixel size, a JPEG file
// size limit, and a page at true size for a sheet saved as PDF. Read from the
// "export" member of the save requests; the single and the batch save share it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fotaro::output {

inline constexpr int MIN_EXPORT_DPI = 72;
inline constexpr int MAX_EXPORT_DPI = 1200;
inline constexpr int MIN_EXPORT_SIDE_PX = 16;
inline constexpr int MAX_EXPORT_SIDE_PX = 10000;
inline constexpr int MIN_EXPORT_KB = 5;
inline constexpr int MAX_EXPORT_KB = 20480;
// The bounds of the quality search of a size-limited JPEG.
inline constexpr int MIN_LIMITED_JPEG_QUALITY = 10;
inline constexpr int MAX_LIMITED_JPEG_QUALITY = 95;

struct ExportOptions {
    std::optional<int> dpi;       // recorded in the file; PDF: the page is the image at this resolution
    std::optional<int> width_px;  // both or neither: the image scaled to cover and cut to the centre
    std::optional<int> height_px;
    std::optional<int> max_kb;  // JPEG only: the file is at most this many KiB
    bool pdf = false;           // the request's format is "pdf"
};

// The options of a save request: its "export" object (dpi, width_px,
// height_px, max_kb) and whether its format is "pdf"; nullopt when it has
// neither. Throws InvalidValue with the user's message for a value out of
// range, half a pixel size, or a size limit on a format other than JPEG.
std::optional<ExportOptions> read_export_options(const nlohmann::json& body);

// The extension of what export_image_bytes writes: ".pdf" for a PDF, else the format's.
std::string export_extension(std::string_view format, const std::optional<ExportOptions>& options);

// The image converted to format ("png", "jpg") with the options, or as
// convert_image_bytes does without them. A size limit is met by the highest
// JPEG quality (bisection over 10–95) whose file fits, and when even the lowest
// does not, by fewer pixels (never below 64 px a side; not at all with an
// exact pixel size). Throws InvalidValue with a Chinese message saying why
// the limit cannot be met, or the messages of convert_image_bytes; a source
// that cannot be decoded throws vips::VError.
std::string export_image_bytes(std::string_view data, std::string_view format,
                               const std::optional<ExportOptions>& options);

}  // namespace fotaro::output
