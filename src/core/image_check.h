#pragma once
// Acceptance of images entering the service: size and pixel limits, the allowed
// formats (recognised from the content, never from a file name) and a structural
// check of the whole file. Images are only inspected here, never decoded; the
// phone and scanner formats that a user's photo may come in are recognised here
// and converted by core/image_intake.h.
#include "core/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fotaro {

// Largest image accepted from the user or from a preset preview source.
inline constexpr std::size_t MAX_UPLOAD_BYTES = 10485760;
// Largest result image accepted from the cloud.
inline constexpr std::size_t MAX_RESULT_BYTES = 67108864;
// Largest width x height of any accepted image.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 40000000;
// Bound on base64 image text posted to the layout and Photoshop endpoints.
inline constexpr std::size_t MAX_LAYOUT_INPUT_BYTES = 12582912;
// Smallest width and smallest height accepted.
inline constexpr int MIN_IMAGE_SIDE = 128;
inline constexpr std::array<std::string_view, 3> ALLOWED_IMAGE_FORMATS = {"PNG", "JPEG", "WEBP"};
// The refusal of content that is no image or a damaged one.
inline constexpr std::string_view BROKEN_IMAGE_MESSAGE = "文件不是有效图片或图片已损坏";
// The refusal of an image of more than MAX_IMAGE_PIXELS.
inline constexpr std::string_view TOO_MANY_PIXELS_MESSAGE = "图片像素过大，最多支持 4000 万像素";

// An image that was refused; what() is the message shown to the user.
class InvalidImage : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

struct ImageInfo {
    std::string format;  // "PNG", "JPEG" or "WEBP"
    int width = 0;
    int height = 0;
};

// Checks, in this order: not empty, at most max_bytes, an allowed format, both
// sides at least min_side, at most MAX_IMAGE_PIXELS, structurally intact.
// Throws InvalidImage with the user-facing message on the first failed step.
ImageInfo validate_image_bytes(std::string_view bytes, std::size_t max_bytes = MAX_UPLOAD_BYTES,
                               int min_side = MIN_IMAGE_SIDE);

// The first two steps of validate_image_bytes: not empty, at most max_bytes.
// Throws InvalidImage with the user-facing message.
void check_image_byte_size(std::string_view bytes, std::size_t max_bytes);

// The side and pixel steps of validate_image_bytes, for dimensions read from a
// header. Throws InvalidImage with the user-facing message.
void check_image_dimensions(std::uint64_t width, std::uint64_t height, int min_side = MIN_IMAGE_SIDE);

// "HEIC", "HEIF", "AVIF" or "TIFF" when the content starts like one of those
// (an ISO-BMFF ftyp box with a HEIF or AVIF brand; a little- or big-endian TIFF
// header); empty otherwise. Only the first bytes are looked at.
std::string_view convertible_format_of(std::string_view bytes);

// True when the content starts like an image format this program recognises:
// an accepted one, a convertible one, or one it refuses by name (GIF, BMP, ...).
// Only the first bytes are looked at; nothing is validated.
bool starts_like_image(std::string_view bytes);

}  // namespace fotaro
