#pragma once
// Face analysis for the editor's face tools: from facial landmark points (the
// face-mesh topology) it builds a soft face mask, a mask of the features that
// must not be sampled (eyes, brows, mouth), the midline from the nose bridge to
// the chin, and pairs of cheek sampling rectangles. Analysis never throws on
// bad input: every problem yields an `unavailable` analysis with the Chinese
// message the editor shows. Coordinates are normalised to the image (x over
// the width from the left, y over the height from the top).
#include "color_adjustment/edit_records.h"  // JsonValue
#include "color_adjustment/face_mesh.h"
#include "color_adjustment/image.h"

#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fotaro {

using RegionBox = std::array<double, 4>;  // left, top, right, bottom

struct FaceAnalysis {
    std::string status;  // "ready" or "unavailable"
    double confidence = 0;
    std::vector<NormPoint> landmarks;      // the points used, in input order
    std::vector<double> midline;           // nose bridge x, y, chin x, y; empty when unavailable
    std::optional<Image> face_mask;        // 8-bit, the analysed size; none when unavailable
    std::optional<Image> protected_mask;   // 8-bit, the analysed size; none when unavailable
    std::vector<RegionBox> left_regions;   // on the image-left cheek
    std::vector<RegionBox> right_regions;  // as many, on the image-right cheek
    std::string message;                   // why unavailable; empty when ready

    bool ready() const { return status == "ready"; }
    // The stored and sent form, without the masks. degraded defaults to "not ready".
    JsonValue to_summary(std::optional<bool> degraded = std::nullopt) const;
    JsonValue as_dict(std::optional<bool> degraded = std::nullopt) const { return to_summary(degraded); }
};

// landmarks: a sequence of points, an object with metadata and `faces` or
// `landmarks`, or an object of named points. image_size: [width, height] of
// the image the masks are for. confidence: the detection confidence.
FaceAnalysis build_face_analysis(const JsonValue& landmarks, const JsonValue& image_size,
                                 const JsonValue& confidence = 1.0);
// The detector's form: one face's points in the face-mesh topology.
FaceAnalysis build_face_analysis(const std::vector<NormPoint>& landmarks, int width, int height,
                                 double confidence = 1.0);

// RGBA overlay for the editor: the face mask in blue, the protected features in
// orange. Throws InvalidValue for an analysis that is not ready or whose masks
// do not fit image_size.
Image build_face_mask_preview(const FaceAnalysis& analysis, const JsonValue& image_size);

// Any source of landmarks.
class FaceAnalyzer {
public:
    virtual ~FaceAnalyzer() = default;
    virtual FaceAnalysis analyze(const Image& image) const = 0;
};

// The face a photo is measured by: the widest face the detector found, with its
// mesh. Faces narrower than BYSTANDER_FACE_WIDTH of it are ignored; a wider
// second face makes the photo one of several people, which has no face.
struct FoundFace {
    std::size_t faces_found = 0;       // every face the detector found
    std::size_t ignored_faces = 0;     // of those, the narrow ones ignored
    std::vector<NormPoint> landmarks;  // the mesh of the face, normalised to the image; empty with a problem
    double confidence = 0;             // the mesh's face score
    std::string problem;               // why there are no landmarks, in the analysis's words; empty otherwise
};

// Landmarks from the face-mesh models in model_dir (FACE_DETECTOR_MODEL and
// FACE_MESH_MODEL; the program's static/models). The models load once, on the
// first preload or analyze, and are then shared by every call; a failed load is
// tried again by the next call.
class MediaPipeFaceAnalyzer : public FaceAnalyzer {
public:
    explicit MediaPipeFaceAnalyzer(std::filesystem::path model_dir);

    // Starts loading the models in the background, if not yet loaded or loading.
    void preload() const;
    FaceAnalysis analyze(const Image& image) const override;
    // The face analyze builds its analysis from. image is RGB or RGBA.
    FoundFace find_face(const Image& image) const;

private:
    using Models = std::shared_ptr<const FaceMeshModels>;
    std::shared_future<Models> models() const;

    std::filesystem::path model_dir_;
    mutable std::mutex mutex_;
    mutable std::shared_future<Models> loading_;
};

namespace detail {
// A number, or text holding one (blanks around it allowed); booleans and
// anything else are not.
std::optional<double> number_of(const JsonValue& value);
}  // namespace detail

}  // namespace fotaro
