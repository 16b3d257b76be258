#pragma once
// Cutting a photo to the shape of the size it is printed at, so that it is
// scaled and never stretched: around the face when one is found, else centred.
// Where the face is comes from a locator that app installs; layout knows no
// face finder of its own.
#include <functional>
#include <optional>

namespace vips {
class VImage;
}

namespace fotaro::layout {

// A face's bounding box in photo pixels; right and bottom are exclusive.
struct FaceBox {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Finds the face on an 8-bit sRGB photo of three bands: none when there is no
// face. Called on request threads, possibly at once; what it throws counts as
// no face.
using FaceLocator = std::function<std::optional<FaceBox>(const vips::VImage& rgb)>;

// Installs the locator the sheet builder asks; an empty one (the default)
// means every cut is centred. Safe to call while sheets are built.
void set_face_locator(FaceLocator locator);

// The face on rgb by the locator in force. None without a locator, without a
// face, for a box that is empty or not finite, or when the locator throws
// (logged at debug level).
std::optional<FaceBox> locate_face(const vips::VImage& rgb);

// A part of a photo in whole pixels.
struct CropRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const CropRect&) const = default;
};

// Whether a width x height photo must be cut before it is resampled to
// target_w x target_h: its aspect (width / height) differs from the target's
// by more than 1 % of the target's. Within that, it is stretched as it is.
bool needs_aspect_crop(int width, int height, int target_w, int target_h);

// The largest part of a width x height photo with the aspect of target_w x
// target_h. A photo too wide loses width: around the face's horizontal centre,
// as far as the photo allows, else equally on both sides. A photo too tall
// loses height: with a face, from the bottom, and from the top only as far as
// needed to keep the face's bottom (never past the face's top), so the head
// keeps its distance to the top; without a face, equally at top and bottom.
CropRect aspect_crop(int width, int height, int target_w, int target_h, const std::optional<FaceBox>& face);

}  // namespace fotaro::layout
