// apply_global_adjustments with every adjustment set, on a 1600 x 1600 preview
// and a 6000 x 4000 full-size image. Run:
//   build-color/bench/global_adjustments_bench
// peak_in_images (full size only) is how far the process's peak resident size
// rose above its size at start, in units of the input image: the input and the
// result make 2, and the renderer should add little more.
#include "color_adjustment/adjustment_renderer.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

namespace fotaro {
namespace {

// A smooth colour gradient with a little seeded noise, like a photo's content.
Image test_image(int width, int height) {
    std::mt19937 engine(42);
    std::uniform_int_distribution<int> noise(-12, 12);
    Image image(width, height, 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            const int base[3] = {x * 255 / width, y * 255 / height, (x + y) * 255 / (width + height)};
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(engine), 0, 255));
        }
    }
    return image;
}

GlobalAdjustments every_adjustment() {
    GlobalAdjustments::Fields f;
    f.exposure = 0.3;
    f.contrast = 0.2;
    f.highlights = -0.4;
    f.shadows = 0.35;
    f.whites = 0.1;
    f.blacks = -0.15;
    f.temperature = 0.2;
    f.tint = -0.1;
    f.saturation = 0.15;
    f.vibrance = 0.25;
    f.hsl = JsonValue::parse(R"([["red", 0.02, 0.1, 0.05], ["orange", -0.03, -0.2, 0.1], ["blue", 0.05, 0.3, -0.1]])");
    f.rgb = JsonValue::parse(R"({"r": 0.02, "b": -0.03})");
    f.curve = JsonValue::parse(R"([[0, 0.02], [0.25, 0.22], [0.75, 0.8], [1, 0.97]])");
    return GlobalAdjustments(f);
}

double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

const double START_PEAK_BYTES = peak_rss_bytes();

void render(benchmark::State& state, int width, int height, bool report_memory) {
    const Image image = test_image(width, height);
    const GlobalAdjustments adjustments = every_adjustment();
    for (auto _ : state) {
        Image result = apply_global_adjustments(image, adjustments);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * width * height);
    if (report_memory) {
        state.counters["peak_in_images"] =
            (peak_rss_bytes() - START_PEAK_BYTES) / static_cast<double>(image.pixels().size());
    }
}

void BM_Preview1600(benchmark::State& state) { render(state, 1600, 1600, false); }
void BM_FullSize6000x4000(benchmark::State& state) { render(state, 6000, 4000, true); }

// The full-size case runs first, while the process's peak is still small.
BENCHMARK(BM_FullSize6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Preview1600)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace fotaro

BENCHMARK_MAIN();
