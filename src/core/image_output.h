#pragma once
// Images leaving the program: the output formats, the reading of a requested
// format, and conversion that records the resolution in the written file. Used
// by the layout files, the save routes and the editors' exports.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fotaro {

struct ImageOutputFormat {
    std::string_view key;
    std::string_view extension;
};

inline constexpr std::array<ImageOutputFormat, 2> IMAGE_OUTPUT_FORMATS = {{{"png", ".png"}, {"jpg", ".jpg"}}};

inline constexpr int JPEG_OUTPUT_QUALITY = 95;

// The format of that key, or nullptr.
const ImageOutputFormat* find_image_output_format(std::string_view key);

// "png" or "jpg" for a text value, trimmed and lower-cased ("jpeg" counts as
// "jpg"); default_format for any other text or a value that is not text.
std::string normalize_image_output_format(const nlohmann::json& value, std::string_view default_format);

// The image decoded and encoded again in the output format. Resolution
// recorded: dpi when given, else what the source file stores, if anything.
// jpg: flattened on white, quality 95, optimised Huffman tables, 4:2:0, a
// JFIF density in dots per inch. png: the image's own bands (alpha kept) in
// 8 bits, compressed with PNG_BEST_LEVEL, a pHYs chunk. Throws InvalidValue
// "图片输出格式无效" for an unknown key and "输出图片过大或为空" for an empty
// result or one above MAX_RESULT_BYTES; a source that cannot be decoded
// throws vips::VError.
std::string convert_image_bytes(std::string_view data, std::string_view format, std::optional<int> dpi = std::nullopt);

}  // namespace fotaro
