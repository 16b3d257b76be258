#pragma once
// Face landmarks from the two face-mesh models in static/models: the
// short-range face detector (128 x 128 input, 896 anchors) finds faces, then
// the mesh model (192 x 192 input) places 468 points on a square crop turned
// upright by the eye line. Points come back normalised to the image, in the
// face-mesh topology. The models load once and are shared read-only; every
// call has activations of its own.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "color_adjustment/image.h"
#include "color_adjustment/tflite/tflite_model.h"

namespace fotaro {

inline constexpr const char* FACE_DETECTOR_MODEL = "face_detection_short_range.tflite";
inline constexpr const char* FACE_MESH_MODEL = "face_landmark.tflite";
inline constexpr int FACE_MESH_POINTS = 468;
// Detections scoring below this are not faces.
inline constexpr double MIN_FACE_SCORE = 0.5;

struct NormPoint {
    double x = 0, y = 0;
};

// One detected face, coordinates normalised to the image.
struct FaceBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double score = 0;
    // The subject's right eye, left eye, nose tip, mouth centre, right ear
    // tragion, left ear tragion.
    std::array<NormPoint, 6> keypoints{};
};

struct FaceMesh {
    std::vector<NormPoint> points;  // FACE_MESH_POINTS, may lie outside 0 ... 1
    double presence = 0;            // the face score, through a sigmoid
};

class FaceMeshModels {
public:
    // Loads both models from their files' bytes; throws tflite::ModelError.
    FaceMeshModels(std::string_view detector_bytes, std::string_view mesh_bytes);

    // Every face scoring at least MIN_FACE_SCORE after weighted non-maximum
    // suppression, best first. image is RGB.
    std::vector<FaceBox> detect(const Image& image) const;
    // The mesh of one detected face. image is RGB.
    FaceMesh mesh(const Image& image, const FaceBox& face) const;

private:
    tflite::Model detector_;
    tflite::Model mesh_;
};

// The 896 anchor centres of the short-range detector, in input units (0 ... 1).
std::vector<NormPoint> short_range_anchors();

}  // namespace fotaro
