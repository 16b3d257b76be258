#pragma once
// Saving results where the user picks: POST /api/save-image-local (one image,
// from a result address or Base64 text, to a path from the save dialog) and
// POST /api/save-batch-local (up to MAX_BATCH_ITEMS results into a new dated
// folder inside the folder the user picks). With a "format" member the images
// are converted to PNG or JPEG; without one they are copied byte for byte.
// Refusals answer {"success": false, "message": text} (with "cancelled": true
// when no place was chosen).
//
// A batch whose body carries "progress_id" (1 to 64 letters, digits, "-" and
// "_", chosen by the page) can be followed while it runs: GET
// /api/save-batch-progress/<id> answers {"done", "total", "finished"} from
// the folder's choice on, and 404 before that or for an id no batch had.
#include <cstddef>
#include <functional>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::output {

inline constexpr std::size_t MAX_BATCH_ITEMS = 1000;

void register_save_routes(HttpFrame& frame);

namespace detail {

// Tests only: called on the saving thread after each batch item was counted
// (an empty function: nothing), so a test can hold a batch half-way.
void set_batch_item_hook_for_tests(std::function<void()> hook);

}  // namespace detail

}  // namespace fotaro::output
