#include "app/face_landmark_finder.h"

#include "color_adjustment/face_analysis.h"

#include <memory>

namespace fotaro {

compliance::FaceLandmarkFinder face_mesh_landmark_finder(const std::filesystem::path& model_dir) {
    auto analyzer = std::make_shared<const MediaPipeFaceAnalyzer>(model_dir);
    return [analyzer](const vips::VImage& rgb) {
        // The face alone, without the editor's masks and their rules.
        const FoundFace found = analyzer->find_face(Image::from_vips(rgb));
        compliance::FaceLandmarks face;
        face.faces = {found.faces_found, found.ignored_faces};
        if (!found.problem.empty() || found.landmarks.size() < compliance::MESH_POINTS) {
            face.problem = found.problem.empty() ? "未检测到人脸" : found.problem;
            return face;
        }
        for (const NormPoint& p : found.landmarks) face.points.push_back({p.x * rgb.width(), p.y * rgb.height()});
        return face;
    };
}

}  // namespace fotaro
