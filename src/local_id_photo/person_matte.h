#pragma once
// The person cut out of a photo without the cloud: the segmentation model's
// 256 x 256 mask, refined at the photo's resolution by a guided filter on the
// photo (soft hair edges), and the person laid over a new background with the
// old background's colour taken out of the edge pixels.
#include "tflite/tflite_model.h"

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fotaro::local_id_photo {

inline constexpr const char* SEGMENTATION_MODEL = "selfie_segmentation.tflite";

// One 8-bit or float plane, rows top to bottom without padding.
template <class T>
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<T> values;
    T& at(int x, int y) { return values[static_cast<std::size_t>(y) * width + x]; }
    const T& at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// 8-bit RGB, rows top to bottom without padding.
struct Rgb8 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

Rgb8 rgb8_of(const vips::VImage& rgb);  // rgb: 8-bit, three bands
vips::VImage image_of(const Rgb8& rgb);

// The person segmentation model. Read-only once loaded: mask may be called
// from several threads at once.
class PersonSegmenter {
public:
    // Throws tflite::ModelError when bytes are not the expected model.
    explicit PersonSegmenter(std::string_view model_bytes);
    static PersonSegmenter from_file(const std::filesystem::path& path);

    // Person probability (0 ... 1) per cell of the photo squeezed to the
    // model's 256 x 256 input.
    Plane<float> mask(const Rgb8& photo) const;

private:
    tflite::Model model_;
};

// The person's alpha (0 ... 1) at the photo's resolution, from the model's
// mask and the photo, and the old background's colour near every pixel.
struct Matte {
    Plane<float> alpha;
    // The old background's local mean colour per cell of a coarser grid
    // (bg_scale photo pixels per cell), 3 floats per cell.
    int bg_width = 0, bg_height = 0;
    double bg_scale = 1;
    std::vector<float> background;
};

Matte refine_matte(const Rgb8& photo, const Plane<float>& mask);

// Why the matte cannot make an ID photo, as the user reads it, or empty: no
// person, or the person cut by the top or a side edge.
std::string matte_problem(const Matte& matte);

// photo with the person kept and every other pixel moved to background (same
// size): out = photo + (1 - alpha) * (background - old background), which
// leaves the person's pixels as they were, gives the background exactly the
// new colour and takes the old background's share out of the edge pixels.
Rgb8 compose(const Rgb8& photo, const Matte& matte, const Rgb8& background);
// The same over one colour.
Rgb8 compose(const Rgb8& photo, const Matte& matte, const std::array<std::uint8_t, 3>& colour);

}  // namespace fotaro::local_id_photo
