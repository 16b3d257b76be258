#include "app/face_landmark_finder.h"

#include "color_adjustment/face_analysis.h"

#include <memory>

namespace fotaro {

compliance::FaceLandmarkFinder face_mesh_landmark_finder(const std::filesystem::path& model_dir) {
    auto analyzer = std::make_shared<const MediaPipeFaceAnalyzer>(model_dir);
    return [analyzer](const vips::VImage& rgb) {
        const FaceAnalysis analysis = analyzer->analyze(Image::from_vips(rgb));
        compliance::FaceLandmarks face;
        // The editor may refuse a face its masks cannot use; its points still
        // serve for measuring.
        if (analysis.landmarks.size() < compliance::MESH_POINTS) {
            face.problem = analysis.message.empty() ? "未检测到人脸" : analysis.message;
            return face;
        }
        for (const NormPoint& p : analysis.landmarks) face.points.push_back({p.x * rgb.width(), p.y * rgb.height()});
        return face;
    };
}

}  // namespace fotaro
