#pragma once
// The routes of print sheets and backgrounds: POST /api/layout/preview (the
// sheet as Base64 PNG; with proof_icc, soft-proofed through that printer
// profile), POST /api/layout/print (the sheet written to
// results/photo_layout_<hex>.png or .jpg for download) and POST /api/bg/generate
// (a background as Base64 PNG); GET /api/layout/photo-sizes (the document photo
// sizes, core/document_sizes.h, as {"sizes": [...]}). Refused values answer 400 {"error": message};
// other failures 500 with the failure's text and an ERROR log line.
#include <functional>
#include <string>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::layout {

// The sheet as paper printed through an ICC profile would show it: the sheet's
// PNG, the profile's path, whether colours the profile cannot reproduce are
// greyed, the sheet's dpi; gives the proofed PNG, throws InvalidValue for a
// profile it cannot use. Printing provides it.
using SheetProof =
    std::function<std::string(const std::string& png, const std::string& profile_path, bool gamut_warning, int dpi)>;

// Without a proof, a preview that asks for one is refused.
void register_layout_routes(HttpFrame& frame, SheetProof proof = {});

}  // namespace fotaro::layout
