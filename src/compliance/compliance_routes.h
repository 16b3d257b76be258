#pragma once
// The routes of the document compliance check: GET /api/compliance/documents
// (the documents offered), POST /api/compliance/check ({"url" or "image_b64",
// "document": id} -> the rules with measured values, the verdict, overlay
// lines and a suggested crop) and POST /api/compliance/crop (the crop resampled
// to the document's size at 300 dpi, written to results/compliance_<id>_<hex>.png
// and answered with its addresses). Refused input, no face, several faces and
// a crop that cannot be made answer 400 {"error": message}.
#include "compliance/compliance.h"

#include <vips/vips8>

#include <functional>
#include <string>
#include <vector>

namespace fotaro {
class HttpFrame;
}

namespace fotaro::compliance {

// The landmarks of the widest face on an image, or the user-facing message
// why there are none (no face, several faces of similar size, no model).
struct FaceLandmarks {
    std::vector<PixelPoint> points;
    std::string problem;
    FaceCount faces;  // found, and the much smaller ones ignored
};

// Finds the face on an 8-bit sRGB image of three bands. Called on request
// threads, possibly at once.
using FaceLandmarkFinder = std::function<FaceLandmarks(const vips::VImage& rgb)>;

void register_compliance_routes(HttpFrame& frame, FaceLandmarkFinder finder);

// The pixels of an 8-bit image of three bands.
RgbImage rgb_pixels(const vips::VImage& image);

// The report's crop of image (8-bit, three bands) resampled (Lanczos 3) to
// the document's pixel size at 300 dpi. report.crop must be set.
vips::VImage crop_to_document(const vips::VImage& image, const ComplianceReport& report);

}  // namespace fotaro::compliance
