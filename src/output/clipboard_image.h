#pragma once
// GET /api/clipboard-image: the image the user copied, as PNG (no-store), or
// 404 {"error": "剪贴板里没有图片"}.
#include <optional>
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::output {

// The clipboard's image as PNG, RGBA when it has transparency, else RGB: the
// image data on offer, else the first copied file that exists and opens as an
// image of at most MAX_IMAGE_PIXELS. None when there is no such image; a
// clipboard that cannot be read is logged as a WARNING and counts as none.
std::optional<std::string> read_clipboard_image_bytes();

void register_clipboard_route(HttpFrame& frame);

}  // namespace fotaro::output
