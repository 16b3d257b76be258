#pragma once
// The landmark source of the compliance routes: the face-mesh analyser of the
// colour editor, wired in here because layout depends on neither.
#include "compliance/compliance_routes.h"

#include <filesystem>

namespace fotaro {

// Landmarks from the face-mesh models in model_dir (the program's
// static/models), loaded on first use and shared by every call.
compliance::FaceLandmarkFinder face_mesh_landmark_finder(const std::filesystem::path& model_dir);

}  // namespace fotaro
