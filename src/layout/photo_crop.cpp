#include "layout/photo_crop.h"

#include "core/logging.h"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace fotaro::layout {
namespace {

constexpr double ASPECT_TOLERANCE = 0.01;

std::mutex locator_mutex;
FaceLocator installed_locator;  // Guarded by locator_mutex.

FaceLocator current_locator() {
    std::lock_guard lock(locator_mutex);
    return installed_locator;
}

bool usable(const FaceBox& box) {
    return std::isfinite(box.left) && std::isfinite(box.top) && std::isfinite(box.right) && std::isfinite(box.bottom) &&
           box.left < box.right && box.top < box.bottom;
}

int rounded(double value) { return int(std::nearbyint(value)); }

// Where a window of length `keep` starts on an axis of length `length` so
// that its middle is at `centre`, kept within the axis.
int start_around(double centre, int keep, int length) {
    return std::clamp(rounded(std::clamp(centre - keep / 2.0, -1.0, double(length))), 0, length - keep);
}

}  // namespace

void set_face_locator(FaceLocator locator) {
    std::lock_guard lock(locator_mutex);
    installed_locator = std::move(locator);
}

std::optional<FaceBox> locate_face(const vips::VImage& rgb) {
    const FaceLocator locator = current_locator();
    if (!locator) return std::nullopt;
    try {
        const std::optional<FaceBox> face = locator(rgb);
        if (face && usable(*face)) return face;
        logger().debug("Layout: no face found, the photo is cut centred");
    } catch (const std::exception& error) {
        logger().debug(std::string("Layout: face locator failed, the photo is cut centred: ") + error.what());
    } catch (...) {
        logger().debug("Layout: face locator failed, the photo is cut centred");
    }
    return std::nullopt;
}

bool needs_aspect_crop(int width, int height, int target_w, int target_h) {
    const double aspect = double(width) / height, target = double(target_w) / target_h;
    return std::abs(aspect - target) > ASPECT_TOLERANCE * target;
}

CropRect aspect_crop(int width, int height, int target_w, int target_h, const std::optional<FaceBox>& face) {
    const double target = double(target_w) / target_h;
    if (double(width) / height > target) {
        const int keep = std::clamp(rounded(height * target), 1, width);
        const int left = face ? start_around((face->left + face->right) / 2, keep, width) : (width - keep) / 2;
        return {left, 0, keep, height};
    }
    const int keep = std::clamp(rounded(width / target), 1, height);
    if (!face) return {0, (height - keep) / 2, width, keep};
    // From the top only what the face's bottom needs, and never into the face.
    const double below = std::clamp(face->bottom - keep, -1.0, double(height));
    const double face_top = std::clamp(face->top, -1.0, double(height));
    const int top = below <= face_top ? int(std::ceil(below)) : int(std::floor(face_top));
    return {0, std::clamp(top, 0, height - keep), width, keep};
}

}  // namespace fotaro::layout
