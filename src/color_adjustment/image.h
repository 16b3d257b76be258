#pragma once
// The colour editor's in-memory image: 8 bits per channel, pixels interleaved,
// rows top to bottom with no padding between them. Byte (y * width + x) *
// channels + c holds channel c of pixel (x, y). Channels per pixel:
//   1  L     (grey)
//   3  RGB
//   4  RGBA  (alpha not premultiplied)
// Face analysis, face balance, the renderer and the retouch plug-in interface
// all work on this type; files are read and written through libvips, with
// from_vips/to_vips at the edges.
#include <vips/vips8>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fotaro {

class Image {
public:
    // A black (and fully transparent, for RGBA) image.
    Image(int width, int height, int channels);
    // Takes over pixels, which must hold exactly width * height * channels bytes.
    Image(int width, int height, int channels, std::vector<std::uint8_t> pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    bool has_alpha() const { return channels_ == 4; }
    std::size_t pixel_count() const { return static_cast<std::size_t>(width_) * height_; }

    const std::uint8_t* data() const { return pixels_.data(); }
    std::uint8_t* data() { return pixels_.data(); }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    // The channels of pixel (x, y).
    const std::uint8_t* pixel(int x, int y) const { return data() + offset(x, y); }
    std::uint8_t* pixel(int x, int y) { return data() + offset(x, y); }

    bool operator==(const Image&) const = default;

    // Any 8-bit image with 1, 3 or 4 bands is taken as is (one copy). Grey with
    // alpha becomes RGBA; 16-bit and CMYK images are converted to 8-bit sRGB.
    static Image from_vips(const vips::VImage& image);
    // A libvips image with its own copy of the pixels, tagged sRGB (or B_W).
    vips::VImage to_vips() const;

private:
    std::size_t offset(int x, int y) const { return (static_cast<std::size_t>(y) * width_ + x) * channels_; }

    int width_;
    int height_;
    int channels_;
    std::vector<std::uint8_t> pixels_;
};

// The image's RGB form: grey is spread over three channels, alpha is dropped.
Image to_rgb(const Image& image);

}  // namespace fotaro
