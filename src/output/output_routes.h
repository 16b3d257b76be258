#pragma once
// Every route of the output subsystem: saving, result images and the clipboard.
namespace fotaro {
class HttpFrame;
}

namespace fotaro::output {

void register_output_routes(HttpFrame& frame);

}  // namespace fotaro::output
