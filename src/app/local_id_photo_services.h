#pragma once
// What the local ID photo takes from the face and document subsystems and
// the history of generation: wired in here because it depends on none of them.
#include "compliance/compliance_routes.h"
#include "local_id_photo/local_id_photo_routes.h"

#include <filesystem>

namespace fotaro {

// The face check and the document crop by finder and the compliance table,
// the history of generation, and the model in model_dir.
local_id_photo::Services local_id_photo_services(compliance::FaceLandmarkFinder finder,
                                                 const std::filesystem::path& model_dir);

}  // namespace fotaro
