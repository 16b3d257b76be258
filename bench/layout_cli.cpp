// The layout engine as a command, for the Pillow comparison
// (layout_vs_pillow.sh): lays out a photo 12-up at one-inch size on the
// 152 x 102 mm sheet at 300 dpi with full guides, N times, and writes the last
// sheet PNG and JPEG layout file.
//   layout_cli <photo> <out.png> <out.jpg> <runs>
// Prints: "png <best ms> <bytes>" and "jpeg <best ms> <bytes>".
#include "core/image_output.h"
#include "layout/layout_sheet.h"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

double best_ms(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "usage: layout_cli <photo> <out.png> <out.jpg> <runs>\n");
        return EXIT_FAILURE;
    }
    vips_cache_set_max(0);  // every run reads and resamples the photo afresh, as a request does
    const int runs = std::atoi(argv[4]);
    fotaro::layout::LayoutRequest request;
    request.photo_path = argv[1];
    request.photo_w_mm = 25;
    request.photo_h_mm = 35;
    request.count = 12;
    std::string png, jpeg;
    const double png_ms = best_ms(runs, [&] { png = fotaro::layout::build_layout_image_builtin(request).png; });
    const double jpeg_ms = best_ms(runs, [&] {
        jpeg = fotaro::convert_image_bytes(fotaro::layout::build_layout_image_builtin(request).png, "jpg", 300);
    });
    std::ofstream(argv[2], std::ios::binary) << png;
    std::ofstream(argv[3], std::ios::binary) << jpeg;
    std::printf("png %.1f %zu\njpeg %.1f %zu\n", png_ms, png.size(), jpeg_ms, jpeg.size());
    return EXIT_SUCCESS;
}
