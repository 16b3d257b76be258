#pragma once
// Acceptance of images entering the service: size and pixel limits, the allowed
// formats (recognised from the content, never from a file name) and a structural
// check of the whole file. Images are only inspected here, never decoded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"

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

}  // namespace fotaro
