#pragma once
// The one colour intake of images read from files or bytes: every path that
// decodes a picture to save, print, lay out, edit or check it goes through here,
// so that all of them see the same upright sRGB pixels. CMYK and grey pictures
// are turned into sRGB through their own ICC profile (Little CMS inside libvips),
// CMYK without one through DEFAULT_CMYK_PROFILE; RGB pictures described by
// another profile (Adobe RGB, Display P3) are converted to sRGB; the EXIF
// orientation is applied.
#include <vips/vips8>

#include <filesystem>
#include <string>
#include <string_view>

namespace fotaro {

// Ghostscript's generic CMYK profile (Debian package libgs-common).
inline constexpr const char* DEFAULT_CMYK_PROFILE = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// The profile assumed for CMYK pixels without an embedded one: DEFAULT_CMYK_PROFILE
// when it is installed, else libvips's built-in "cmyk".
std::string default_cmyk_profile();

// The picture as it is meant to be seen: upright, 8-bit sRGB with three bands,
// or four when it has alpha (kept). Lazy like every libvips image.
// Throws vips::VError when a profile cannot be applied.
vips::VImage viewable_image(vips::VImage image);

// Decodes bytes (any format libvips reads; a damaged file fails) and makes it
// viewable. libvips reads bytes only when the pixels are asked for: bytes must
// outlive every use of the image (copy_memory() detaches it). Throws vips::VError.
vips::VImage decode_viewable(std::string_view bytes);

// The same for a file. Throws vips::VError.
vips::VImage open_viewable(const std::filesystem::path& file);

}  // namespace fotaro
