#include "output/output_routes.h"

#include "output/clipboard_image.h"
#include "output/result_image_routes.h"
#include "output/save_routes.h"

namespace fotaro::output {

void register_output_routes(HttpFrame& frame) {
    register_save_routes(frame);
    register_result_image_routes(frame);
    register_clipboard_route(frame);
}

}  // namespace fotaro::output
