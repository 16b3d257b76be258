#pragma once
// Images sent as Base64 text inside a JSON request (layout, printing and the
// single save).
#include <nlohmann/json.hpp>

#include <string>

namespace fotaro {

// The image bytes of Base64 text, as take_in_photo gives them (HEIC, HEIF, AVIF
// and TIFF become JPEG). Throws InvalidValue "排版图片过大" for a value that is not
// text or is longer than MAX_LAYOUT_INPUT_BYTES encoded, "排版图片编码无效" for
// anything but strict Base64 (no blanks, no data-URL prefix), and InvalidImage
// from take_in_photo for the decoded bytes.
std::string decode_layout_image(const nlohmann::json& image_b64);

}  // namespace fotaro
