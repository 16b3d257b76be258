#include "color_adjustment/image.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace fotaro {

namespace {

void check_shape(int width, int height, int channels) {
    if (width < 1 || height < 1) throw std::invalid_argument("image size must be positive");
    if (channels != 1 && channels != 3 && channels != 4) {
        throw std::invalid_argument("image must have 1, 3 or 4 channels");
    }
}

std::size_t byte_count(int width, int height, int channels) {
    return static_cast<std::size_t>(width) * height * channels;
}

// Brings any decoded image to 8 bits with 1, 3 or 4 bands.
vips::VImage as_eight_bit(vips::VImage image) {
    const VipsInterpretation kind = image.interpretation();
    if (kind == VIPS_INTERPRETATION_CMYK || kind == VIPS_INTERPRETATION_RGB16) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    } else if (kind == VIPS_INTERPRETATION_GREY16) {
        image = image.colourspace(VIPS_INTERPRETATION_B_W);
    }
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() == 2) {
        const vips::VImage grey = image.extract_band(0);
        image = vips::VImage::bandjoin({grey, grey, grey, image.extract_band(1)});
    }
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    return image;
}

}  // namespace

Image::Image(int width, int height, int channels) : width_(width), height_(height), channels_(channels) {
    check_shape(width, height, channels);
    pixels_.assign(byte_count(width, height, channels), 0);
}

Image::Image(int width, int height, int channels, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), channels_(channels), pixels_(std::move(pixels)) {
    check_shape(width, height, channels);
    if (pixels_.size() != byte_count(width, height, channels)) {
        throw std::invalid_argument("pixel buffer does not match the image size");
    }
}

Image Image::from_vips(const vips::VImage& source) {
    const vips::VImage image = as_eight_bit(source);
    // libvips writes straight into our buffer: no second full-size copy.
    std::vector<std::uint8_t> pixels(byte_count(image.width(), image.height(), image.bands()));
    vips::VImage target = vips::VImage::new_from_memory(pixels.data(), pixels.size(), image.width(), image.height(),
                                                        image.bands(), VIPS_FORMAT_UCHAR);
    image.write(target);
    return Image(image.width(), image.height(), image.bands(), std::move(pixels));
}

vips::VImage Image::to_vips() const {
    VipsImage* copy =
        vips_image_new_from_memory_copy(pixels_.data(), pixels_.size(), width_, height_, channels_, VIPS_FORMAT_UCHAR);
    if (copy == nullptr) throw vips::VError();
    vips::VImage image(copy);
    const VipsInterpretation kind = channels_ == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return image.copy(vips::VImage::option()->set("interpretation", static_cast<int>(kind)));
}

Image to_rgb(const Image& image) {
    if (image.channels() == 3) return image;
    Image rgb(image.width(), image.height(), 3);
    const std::uint8_t* in = image.data();
    std::uint8_t* out = rgb.data();
    const int channels = image.channels();
    for (std::size_t i = 0, n = image.pixel_count(); i < n; ++i, in += channels, out += 3) {
        const bool grey = channels == 1;
        out[0] = in[0];
        out[1] = grey ? in[0] : in[1];
        out[2] = grey ? in[0] : in[2];
    }
    return rgb;
}

}  // namespace fotaro
