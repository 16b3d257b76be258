#include "app/layout_face_locator.h"

#include <algorithm>
#include <utility>

namespace fotaro {

layout::FaceLocator face_box_locator(compliance::FaceLandmarkFinder finder) {
    return [finder = std::move(finder)](const vips::VImage& rgb) -> std::optional<layout::FaceBox> {
        const compliance::FaceLandmarks face = finder(rgb);
        if (face.points.empty()) return std::nullopt;
        layout::FaceBox box{face.points[0].x, face.points[0].y, face.points[0].x, face.points[0].y};
        for (const compliance::PixelPoint& p : face.points) {
            box.left = std::min(box.left, p.x), box.right = std::max(box.right, p.x);
            box.top = std::min(box.top, p.y), box.bottom = std::max(box.bottom, p.y);
        }
        return box;
    };
}

}  // namespace fotaro
