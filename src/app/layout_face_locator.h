#pragma once
// The face box print sheets are cut around, from the landmark finder the
// compliance routes use; wired in here because layout depends on neither.
#include "compliance/compliance_routes.h"
#include "layout/photo_crop.h"

namespace fotaro {

// The bounding box of the landmarks finder gives, or none when it gives none
// (no face, several faces, no model). What finder throws reaches the caller,
// which counts it as no face.
layout::FaceLocator face_box_locator(compliance::FaceLandmarkFinder finder);

}  // namespace fotaro
