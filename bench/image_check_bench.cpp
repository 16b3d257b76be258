// Time of validate_image_bytes on 40-megapixel (8000 x 5000) photos held in
// memory. The check scans every byte (PNG CRCs, JPEG entropy data), so its cost
// grows with the file; a 40-megapixel file should take well under 100 ms.
#include "core/image_check.h"

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

constexpr int WIDTH = 8000;
constexpr int HEIGHT = 5000;

// A colour gradient with mild noise: compresses like a photograph rather than
// like a flat fill.
vips::VImage photo() {
    const vips::VImage xy = vips::VImage::xyz(WIDTH, HEIGHT);
    const vips::VImage noise = vips::VImage::gaussnoise(WIDTH, HEIGHT, vips::VImage::option()->set("sigma", 12.0));
    const vips::VImage rgb = vips::VImage::bandjoin({xy[0] * (255.0 / WIDTH) + noise, xy[1] * (255.0 / HEIGHT) - noise,
                                                     (xy[0] + xy[1]) * (255.0 / (WIDTH + HEIGHT)) + noise});
    return rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string encode(const vips::VImage& image, const char* suffix, vips::VOption* options) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size, options);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Encoded once, on first use.
const std::string& image_bytes(const std::string& kind) {
    static const vips::VImage source = photo().copy_memory();
    static const std::string png = encode(source, ".png", vips::VImage::option()->set("compression", 1));
    static const std::string jpeg = encode(source, ".jpg", vips::VImage::option()->set("Q", 95));
    static const std::string progressive =
        encode(source, ".jpg", vips::VImage::option()->set("Q", 95)->set("interlace", true));
    static const std::string webp = encode(source, ".webp", vips::VImage::option()->set("Q", 80));
    if (kind == "png") return png;
    if (kind == "jpeg") return jpeg;
    if (kind == "progressive") return progressive;
    return webp;
}

void check(benchmark::State& state, const std::string& kind) {
    const std::string& bytes = image_bytes(kind);
    // The size limit is not what is measured here: allow the whole file.
    const fotaro::ImageInfo info = fotaro::validate_image_bytes(bytes, bytes.size());
    if (info.width != WIDTH || info.height != HEIGHT) throw std::runtime_error("unexpected size");
    for (auto _ : state) {
        benchmark::DoNotOptimize(fotaro::validate_image_bytes(bytes, bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1048576.0;
}

BENCHMARK_CAPTURE(check, png_40mp, std::string("png"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check, jpeg_40mp, std::string("jpeg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check, progressive_jpeg_40mp, std::string("progressive"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check, webp_40mp, std::string("webp"))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return EXIT_FAILURE;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
