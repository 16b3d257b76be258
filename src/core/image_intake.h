#pragma once
// Intake of a user's photo. PNG, JPEG and WEBP are taken as they come; HEIC,
// HEIF, AVIF and TIFF (what phones and scanners write) are converted here, once,
// to a JPEG that the rest of the program handles like any other.
#include "core/image_check.h"

#include <cstddef>
#include <string>

namespace fotaro {

inline constexpr int INTAKE_JPEG_QUALITY = 95;

struct IntakePhoto {
    std::string bytes;          // PNG, JPEG or WEBP
    ImageInfo info;             // of bytes
    std::string source_format;  // as received: PNG, JPEG, WEBP, HEIC, HEIF, AVIF or TIFF
};

// Accepts a photo the user gave (an upload, a Base64 image, a clipboard file).
// PNG, JPEG and WEBP pass validate_image_bytes and are kept unchanged. The
// convertible formats meet the same limits: max_bytes on what was received,
// min_side and MAX_IMAGE_PIXELS on the size read from the header before any
// pixel is decoded. They are then decoded upright (a TIFF's orientation tag is
// applied; a HEIF's rotation and mirror boxes are applied by libheif and its EXIF
// orientation, which HEIF readers ignore, is reset to 1), flattened on white when
// they have alpha, and written as an 8-bit JPEG of INTAKE_JPEG_QUALITY that keeps
// the ICC profile and other metadata. That JPEG may be larger than max_bytes (it
// is bounded by MAX_RESULT_BYTES).
// Throws InvalidImage with the user-facing message: those of validate_image_bytes,
// or "无法读取 HEIC 图片：本机缺少解码组件" (with the format named) when libvips on
// this machine has no decoder for a recognised format. The convertible formats
// need VIPS_INIT to have run. Safe to call from several threads at once.
IntakePhoto take_in_photo(std::string bytes, std::size_t max_bytes = MAX_UPLOAD_BYTES, int min_side = MIN_IMAGE_SIDE);

}  // namespace fotaro
