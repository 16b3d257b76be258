#pragma once
// The routes of the preset catalogue: GET /api/presets (the catalogue as
// read), /api/presets/<category id>, /api/options (styles with their previews,
// background colours and photo sizes) and /api/preset-image, which relays a
// preview picture: a local file under static/previews/, or a remote picture
// the catalogue names, downloaded from a public HTTPS address and kept in
// memory for an hour.
namespace fotaro {
class HttpFrame;
}

namespace fotaro::generation {

inline constexpr const char* MESSAGE_MISSING_URL = "Missing url parameter";
inline constexpr const char* MESSAGE_PREVIEW_NOT_LISTED = "图片地址不在预设白名单中";
inline constexpr const char* MESSAGE_PREVIEW_TOO_LARGE = "远程图片不能超过 10 MB";

void register_preset_routes(HttpFrame& frame);

// Tests only: forget the remote pictures kept so far.
void clear_preset_image_cache_for_tests();

}  // namespace fotaro::generation
