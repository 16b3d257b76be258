#pragma once
// Saving results where the user picks: POST /api/save-image-local (one image,
// from a result address or Base64 text, to a path from the save dialog) and
// POST /api/save-batch-local (up to MAX_BATCH_ITEMS results into a new dated
// folder inside the folder the user picks). With a "format" member the images
// are converted to PNG or JPEG; without one they are copied byte for byte.
// Refusals answer {"success": false, "message": text} (with "cancelled": true
// when no place was chosen).
#include <cstddef>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::output {

inline constexpr std::size_t MAX_BATCH_ITEMS = 1000;

void register_save_routes(HttpFrame& frame);

}  // namespace fotaro::output
