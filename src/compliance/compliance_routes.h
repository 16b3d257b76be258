#pragma once
// The routes of the document compliance check: GET /api/compliance/documents
// (the documents offered), POST /api/compliance/check ({"url" or "image_b64",
// "document": id} -> the rules with measured values, the verdict, overlay
// lines and a suggested crop) and POST /api/compliance/crop (the crop resampled
// to the document's size at 300 dpi, written to results/compliance_<id>_<hex>.png
// and answered with its addresses). Refused input, no face, several faces and
// a crop that cannot be made answer 400 {"error": message}.
#include <functional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "compliance/compliance.h"

namespace fotaro {
class HttpFrame;
}

namespace fotaro::compliance {

// The landmarks of the one face on an image, or the user-facing message why
// there are none (no face, several faces, no model).
struct FaceLandmarks {
    std::vector<PixelPoint> points;
    std::string problem;
};

// Finds the face on an 8-bit sRGB image of three bands. Called on request
// threads, possibly at once.
using FaceLandmarkFinder = std::function<FaceLandmarks(const vips::VImage& rgb)>;

void register_compliance_routes(HttpFrame& frame, FaceLandmarkFinder finder);

}  // namespace fotaro::compliance
