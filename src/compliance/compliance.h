#pragma once
// Document compliance of a photo: measurements of the head and the background
// on an RGB image with the face-mesh landmarks found on it, the rules of one
// document checked against them, and a crop of the source that satisfies every
// geometric rule when the source has room for one.
//
// Landmarks come from the caller (the program wires the face-mesh analyser in):
// the 468 points of the face-mesh topology (more are ignored), in image pixels.
#include "compliance/document_rules.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fotaro::compliance {

// Points of the face-mesh topology.
inline constexpr std::size_t MESH_POINTS = 468;
// Dots per inch assumed when the file stores none.
inline constexpr double DEFAULT_COMPLIANCE_DPI = 300;
// A crop may be enlarged at most this much to reach the document's pixel size
// at 300 dpi; a smaller face has too little detail.
inline constexpr double MAX_CROP_UPSCALE = 2.0;

// 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const { return pixels.data() + (std::size_t(y) * width + x) * 3; }
};

struct PixelPoint {
    double x = 0;
    double y = 0;
};

struct BackgroundStats {
    std::array<double, 3> mean{};  // of the top band, the background's colour
    double texture = 0;            // largest RMS colour deviation inside one block of the border band
    double unevenness = 0;         // largest distance of a block's mean from the mean of all blocks
    double gradient_step = 0;      // largest distance between the means of neighbouring blocks
};

struct PhotoMeasurements {
    double chin_y = 0;
    double crown_y = 0;
    bool crown_at_edge = false;  // no background found above the head
    double head_left = 0;        // face edges from the ears down the jaw (hair left out)
    double head_right = 0;
    PixelPoint eye_right;  // the subject's right eye (image left)
    PixelPoint eye_left;
    double eye_y = 0;
    double tilt_degrees = 0;  // positive when the image-right eye sits higher
    double centre_x = 0;
    BackgroundStats background;
};

struct CropRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The faces on the photo: every face found, and how many of those were too
// small beside the widest to count and were left out of the measurements.
struct FaceCount {
    std::size_t found = 1;
    std::size_t ignored = 0;
};

struct RuleResult {
    std::string id;
    std::string name;
    double value = 0;
    std::string unit;
    double min = 0;
    double max = 0;
    bool pass = false;
    std::string detail;  // extra words for the user, e.g. the nearest background colour
};

struct ComplianceReport {
    const DocumentRules* document = nullptr;
    double dpi = DEFAULT_COMPLIANCE_DPI;
    int width = 0;
    int height = 0;
    PhotoMeasurements measured;
    FaceCount faces;
    std::vector<RuleResult> rules;
    bool passed = false;
    std::optional<CropRect> crop;  // in source pixels
    std::string crop_reason;       // why there is no crop; empty when there is one
};

// The measurements of image with its landmarks. Throws InvalidValue when the
// landmarks hold fewer than MESH_POINTS points.
PhotoMeasurements measure_photo(const RgbImage& image, const std::vector<PixelPoint>& landmarks);

// Every rule of the document checked on the image at dpi, and the crop.
// landmarks are those of the widest face; faces says how many were found.
ComplianceReport check_compliance(const DocumentRules& document, const RgbImage& image, double dpi,
                                  const std::vector<PixelPoint>& landmarks, FaceCount faces = {});

// The pixel size of the document at dpi, each side rounded to a whole pixel.
std::array<int, 2> document_pixel_size(const DocumentRules& document, double dpi);

// The answer of the check route: rules, verdict, overlay lines and the crop.
nlohmann::json compliance_json(const ComplianceReport& report);

// The document list the interface offers.
nlohmann::json document_list_json();

}  // namespace fotaro::compliance
