#pragma once
// Face landmarks from the face models in static/models: a face detector finds
// faces, then the mesh model (192 x 192 input) places 468 points on a square
// crop of one face turned upright by the eye line. Points come back normalised
// to the image, in the face-mesh topology. The models load once and are shared
// read-only; every call has activations of its own.
//
// Two detectors fit, told apart by their tensors: the full-range one (192 x 192
// input, 2304 anchors on a 48 x 48 grid), which the program uses, and the
// short-range one (128 x 128, 896 anchors), which finds only faces filling much
// of its input. detect scans the image at growing magnification until a scan
// finds a face, so that faces from about 4 % of the image height up are found.
#include "color_adjustment/image.h"
#include "tflite/tflite_model.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace fotaro {

inline constexpr const char* FACE_DETECTOR_MODEL = "face_detection_full_range.tflite";
inline constexpr const char* SHORT_RANGE_DETECTOR_MODEL = "face_detection_short_range.tflite";
inline constexpr const char* FACE_MESH_MODEL = "face_landmark.tflite";
inline constexpr int FACE_MESH_POINTS = 468;
// Detections scoring below this are not faces.
inline constexpr double MIN_FACE_SCORE = 0.5;
// A face narrower than this share of the widest face found is a bystander (a
// photo on the wall, someone far behind); a wider one makes the photo one of
// several people.
inline constexpr double BYSTANDER_FACE_WIDTH = 0.5;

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
    // detector_bytes: either detector (see above).
    FaceMeshModels(std::string_view detector_bytes, std::string_view mesh_bytes);

    // Every face scoring at least MIN_FACE_SCORE after weighted non-maximum
    // suppression, widest first. image is RGB. The whole image is scanned
    // first; only when a scan finds no face is the next one made: the image
    // shrunk inside a larger square (a face filling the image), then
    // overlapping tiles of half its longer side (small faces).
    std::vector<FaceBox> detect(const Image& image) const;
    // The scans of detect. detect_whole: the image centred on a black square
    // zoom times its longer side, scaled to the detector's input.
    std::vector<FaceBox> detect_whole(const Image& image, double zoom = 1.0) const;
    // detect_tiles: overlapping tiles of half the longer side; each face found
    // is boxed again on a square around it.
    std::vector<FaceBox> detect_tiles(const Image& image) const;
    // The mesh of one detected face: on the rotated square around its box,
    // then once more on the square that first mesh spans. image is RGB.
    FaceMesh mesh(const Image& image, const FaceBox& face) const;

private:
    std::vector<FaceBox> scan_tiles(const Image& image) const;

    tflite::Model detector_;
    tflite::Model mesh_;
    int detector_size_ = 0;           // the detector's input side
    std::vector<NormPoint> anchors_;  // the detector's anchor centres
};

// The anchor centres of a detector with this input side (128: short range, 896
// anchors; 192: full range, 2304 anchors), in input units (0 ... 1).
std::vector<NormPoint> detector_anchors(int input_size);

}  // namespace fotaro
