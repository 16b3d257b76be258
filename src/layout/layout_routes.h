#pragma once
// The routes of print sheets and backgrounds: POST /api/layout/preview (the
// sheet as Base64 PNG; with proof_icc, soft-proofed through that printer
// profile), POST /api/layout/print (the sheet written to
// results/photo_layout_<hex>.png or .jpg for download) and POST /api/bg/generate
// (a background as Base64 PNG). Refused values answer 400 {"error": message};
// other failures 500 with the failure's text and an ERROR log line.
namespace fotaro {
class HttpFrame;
}

namespace fotaro::layout {

void register_layout_routes(HttpFrame& frame);

}  // namespace fotaro::layout
