#include "demo_result.h"

#include "core/id_photo_vocabulary.h"
#include "core/image_check.h"
#include "core/image_colour.h"
#include "layout/background.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fotaro::runninghub_sim {
namespace {

using vips::VImage;
using Rgb = std::array<int, 3>;

// The background is found on a copy whose long side is at most this.
constexpr int MASK_LONG_SIDE = 320;
// Colours within this distance of the wall colour count as wall.
constexpr int WALL_DISTANCE = 40;

struct Pixels {
    std::vector<std::uint8_t> bytes;  // RGB, row after row
    int width = 0;
    int height = 0;
    Rgb at(int x, int y) const {
        const std::uint8_t* p = &bytes[(std::size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Pixels pixels_of(const VImage& image) {
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&size), g_free);
    const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
    return {std::vector<std::uint8_t>(bytes, bytes + size), image.width(), image.height()};
}

// Upright, 8-bit sRGB without alpha (core/image_colour.h). The image reads photo lazily.
VImage load_photo(std::string_view photo) {
    const VImage header = VImage::new_from_buffer(photo.data(), photo.size(), "");
    if (std::uint64_t(header.width()) * header.height() > MAX_IMAGE_PIXELS)
        throw std::invalid_argument("the photo has too many pixels");
    VImage image = viewable_image(header);
    if (image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    return image.cast(VIPS_FORMAT_UCHAR);
}

// The centred part with width : height = 5 : 7.
VImage crop_to_id_proportions(const VImage& image) {
    const int width = image.width(), height = image.height();
    if (std::int64_t(width) * 7 > std::int64_t(height) * 5) {
        const int cropped = std::max(1, int(std::lround(height * 5.0 / 7.0)));
        return image.crop((width - cropped) / 2, 0, cropped, height);
    }
    const int cropped = std::max(1, int(std::lround(width * 7.0 / 5.0)));
    return image.crop(0, (height - cropped) / 2, width, cropped);
}

int channel_median(std::vector<int>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The median colour of the top edge and the upper two thirds of the side
// edges: the lower edge usually shows the shoulders, not the wall.
Rgb wall_colour(const Pixels& image) {
    std::array<std::vector<int>, 3> channels;
    auto add = [&](int x, int y) {
        const Rgb c = image.at(x, y);
        for (int i = 0; i < 3; ++i) channels[i].push_back(c[i]);
    };
    for (int x = 0; x < image.width; ++x) add(x, 0);
    for (int y = 1; y < std::max(2, image.height * 2 / 3); ++y) {
        add(0, std::min(y, image.height - 1));
        add(image.width - 1, std::min(y, image.height - 1));
    }
    return {channel_median(channels[0]), channel_median(channels[1]), channel_median(channels[2])};
}

bool near(const Rgb& a, const Rgb& b) {
    int sum = 0;
    for (int i = 0; i < 3; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum <= WALL_DISTANCE * WALL_DISTANCE;
}

// 255 where the pixel is wall reached from the border through wall, else 0.
std::vector<std::uint8_t> wall_region(const Pixels& image) {
    const Rgb wall = wall_colour(image);
    std::vector<std::uint8_t> mask(std::size_t(image.width) * image.height, 0);
    std::deque<std::pair<int, int>> queue;
    auto visit = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
        std::uint8_t& m = mask[std::size_t(y) * image.width + x];
        if (m != 0 || !near(image.at(x, y), wall)) return;
        m = 255;
        queue.emplace_back(x, y);
    };
    for (int x = 0; x < image.width; ++x) visit(x, 0), visit(x, image.height - 1);
    for (int y = 0; y < image.height; ++y) visit(0, y), visit(image.width - 1, y);
    while (!queue.empty()) {
        const auto [x, y] = queue.front();
        queue.pop_front();
        visit(x - 1, y), visit(x + 1, y), visit(x, y - 1), visit(x, y + 1);
    }
    return mask;
}

// The wall region of image as a soft 0..1 weight at the image's size.
VImage background_weight(const VImage& image) {
    const double shrink = std::min(1.0, double(MASK_LONG_SIDE) / std::max(image.width(), image.height()));
    const Pixels small = pixels_of(shrink < 1.0 ? image.resize(shrink) : image);
    const std::vector<std::uint8_t> region = wall_region(small);
    // Wraps region without copying: everything made from it is computed before it goes.
    VImage mask = VImage::new_from_memory(const_cast<std::uint8_t*>(region.data()), region.size(), small.width,
                                          small.height, 1, VIPS_FORMAT_UCHAR);
    mask = mask.resize(
        double(image.width()) / small.width,
        VImage::option()->set("vscale", double(image.height()) / small.height)->set("kernel", VIPS_KERNEL_LINEAR));
    mask = mask.embed(0, 0, image.width(), image.height(), VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // Feathered over about a quarter of a percent of the height.
    return (mask.cast(VIPS_FORMAT_FLOAT).gaussblur(std::max(1.0, image.height() / 400.0)) / 255.0).copy_memory();
}

VImage background(int width, int height, const DemoOptions& options) {
    const std::string mode = normalize_bg_mode(std::string_view(options.bg_mode));
    if (mode != "solid" && mode != "updown" && mode != "center")
        throw std::invalid_argument("unknown background mode: " + options.bg_mode);
    const std::string png =
        layout::gen_bg_image_builtin({width, height, mode, options.main_colour, options.second_colour});
    return VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
}

// 5 x 7 glyphs of D, E, M and O, one text per row.
constexpr std::array<std::array<const char*, 7>, 4> DEMO_GLYPHS = {{
    {"11110", "10001", "10001", "10001", "10001", "10001", "11110"},
    {"11111", "10000", "10000", "11110", "10000", "10000", "11111"},
    {"10001", "11011", "10101", "10101", "10001", "10001", "10001"},
    {"01110", "10001", "10001", "10001", "10001", "10001", "01110"},
}};

// White letters on a dark box in the lower right corner; image must be in memory.
void draw_demo_mark(VImage& image) {
    const int cell = std::max(2, image.height() / 220);
    const int box_width = 27 * cell, box_height = 11 * cell;
    const int left = image.width() - box_width - 3 * cell, top = image.height() - box_height - 3 * cell;
    if (left < 0 || top < 0) return;
    const auto solid = VImage::option()->set("fill", true);
    image.draw_rect({48, 48, 48}, left, top, box_width, box_height, solid);
    for (std::size_t letter = 0; letter < DEMO_GLYPHS.size(); ++letter) {
        for (int row = 0; row < 7; ++row) {
            for (int column = 0; column < 5; ++column) {
                if (DEMO_GLYPHS[letter][row][column] != '1') continue;
                image.draw_rect({255, 255, 255}, left + (2 + int(letter) * 6 + column) * cell, top + (2 + row) * cell,
                                cell, cell, VImage::option()->set("fill", true));
            }
        }
    }
}

}  // namespace

std::string make_demo_result(std::string_view photo, const DemoOptions& options) {
    if (options.long_side < DEMO_MIN_LONG_SIDE || options.long_side > DEMO_MAX_LONG_SIDE)
        throw std::invalid_argument("the long side must lie between 128 and 4096 pixels");
    try {
        VImage image = crop_to_id_proportions(load_photo(photo));
        image = image.resize(double(options.long_side) / image.height(),
                             VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        image = image.copy_memory();
        const VImage weight = background_weight(image);
        const VImage wall = background(image.width(), image.height(), options);
        VImage result = (image * (1.0 - weight) + wall * weight + 0.5).cast(VIPS_FORMAT_UCHAR).copy_memory();
        draw_demo_mark(result);
        void* buffer = nullptr;
        std::size_t size = 0;
        result.write_to_buffer(".png", &buffer, &size);
        std::string png(static_cast<const char*>(buffer), size);
        g_free(buffer);
        return png;
    } catch (const vips::VError& error) {
        throw std::invalid_argument(std::string("the photo cannot be processed: ") + error.what());
    }
}

}  // namespace fotaro::runninghub_sim
