// Face landmarks with the models loaded: detector + mesh, and the whole
// analysis (masks included), on the astronaut portrait (512 x 512) and on an
// 1800 x 2400 crop of it enlarged. Beside each median, the numpy pipeline's
// median on the same input (bench/face_mesh_reference.py) and the ratio.
// Then the full-range detector + mesh beside the short-range one on a 3000 x
// 4000 photo (the astronaut, face 15 % of the height, on a grey canvas), with
// the goal of under 60 ms on one core. Run after scripts/install-deps.sh --tests:
//   build/bench/face_mesh_bench --benchmark_repetitions=1
//   taskset -c 2 build/bench/face_mesh_bench --benchmark_filter=photo_3000x4000   # one core
#include "color_adjustment/face_analysis.h"
#include "color_adjustment/face_mesh.h"
#include "core/atomic_file.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";

Image input(bool large) {
    vips::VImage image = vips::VImage::new_from_file(PORTRAIT.c_str());
    if (large) image = image.resize(2400.0 / 512).extract_area(300, 0, 1800, 2400);
    return to_rgb(Image::from_vips(image));
}

const FaceMeshModels& models(const char* detector = FACE_DETECTOR_MODEL) {
    static std::map<std::string, std::unique_ptr<const FaceMeshModels>> loaded;
    auto& slot = loaded[detector];
    if (!slot) {
        slot = std::make_unique<const FaceMeshModels>(read_file_bytes(MODELS / detector),
                                                      read_file_bytes(MODELS / FACE_MESH_MODEL));
    }
    return *slot;
}

// The astronaut with its face (about 105 px from forehead to chin) at 15 % of
// the height of a 3000 x 4000 grey canvas.
Image large_photo() {
    const vips::VImage portrait = vips::VImage::new_from_file(PORTRAIT.c_str());
    const vips::VImage grey = (vips::VImage::black(3000, 4000, vips::VImage::option()->set("bands", 3)) + 128);
    const double scale = 0.15 * 4000 / 105;
    return to_rgb(Image::from_vips(
        grey.cast(VIPS_FORMAT_UCHAR).insert(portrait.resize(scale), 1500 - int(227 * scale), 1600 - int(130 * scale))));
}

// The numpy pipeline's median time of detector + mesh on image, in ms.
double numpy_median_ms(const Image& image) {
    static std::map<int, double> known;
    if (known.count(image.width())) return known[image.width()];
    const fs::path raw = fs::temp_directory_path() / "fotaro_face_bench.rgb";
    write_file_atomic(raw, std::string_view(reinterpret_cast<const char*>(image.data()), image.pixels().size()));
    const std::string command = "/usr/bin/python3 " + std::string(FOTARO_SOURCE_DIR) +
                                "/bench/face_mesh_reference.py " + raw.string() + " " + std::to_string(image.width()) +
                                " " + std::to_string(image.height()) + " " + MODELS.string() + " 5";
    double median = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string text;
        char buffer[4096];
        while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
        pclose(pipe);
        try {
            median = JsonValue::parse(text)["median_ms"].get<double>();
        } catch (const std::exception&) {
        }
    }
    fs::remove(raw);
    return known[image.width()] = median;
}

// Runs work per iteration and reports its median and the numpy ratio.
template <class Work>
void measure(benchmark::State& state, const Image& image, bool compare, Work work) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    const double median = times[times.size() / 2];
    state.counters["median_ms"] = median;
    if (compare) {
        const double numpy = numpy_median_ms(image);
        state.counters["numpy_ms"] = numpy;
        state.counters["numpy_ratio"] = numpy / median;
    }
}

void detect_and_mesh(benchmark::State& state, bool large) {
    const Image image = input(large);
    models();
    measure(state, image, true, [&] {
        const std::vector<FaceBox> faces = models().detect(image);
        if (faces.empty()) state.SkipWithError("no face found");
        benchmark::DoNotOptimize(models().mesh(image, faces.front()));
    });
}

void analyze(benchmark::State& state, bool large) {
    const Image image = input(large);
    static const MediaPipeFaceAnalyzer analyzer(MODELS);
    analyzer.analyze(image);  // loads the models
    measure(state, image, false, [&] {
        const FaceAnalysis analysis = analyzer.analyze(image);
        if (!analysis.ready()) state.SkipWithError(analysis.message.c_str());
        benchmark::DoNotOptimize(analysis);
    });
}

// Detection (every scan it takes) + mesh on the large photo, with the detector
// of that file.
void photo_detect_and_mesh(benchmark::State& state, const char* detector) {
    static const Image image = large_photo();
    const FaceMeshModels& loaded = models(detector);
    const bool finds = !loaded.detect(image).empty();
    state.SetLabel(finds ? "face found" : "no face found");
    measure(state, image, false, [&] {
        const std::vector<FaceBox> faces = loaded.detect(image);
        if (!faces.empty()) benchmark::DoNotOptimize(loaded.mesh(image, faces.front()));
    });
    static double short_range_ms = 0;
    if (std::string(detector) == SHORT_RANGE_DETECTOR_MODEL) short_range_ms = state.counters["median_ms"];
    if (std::string(detector) == FACE_DETECTOR_MODEL) {
        state.counters["goal_60ms_met"] = state.counters["median_ms"] < 60 ? 1 : 0;
        if (short_range_ms > 0) state.counters["ratio_to_short_range"] = state.counters["median_ms"] / short_range_ms;
    }
}

BENCHMARK_CAPTURE(photo_detect_and_mesh, photo_3000x4000_short_range, SHORT_RANGE_DETECTOR_MODEL)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(photo_detect_and_mesh, photo_3000x4000_full_range, FACE_DETECTOR_MODEL)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(detect_and_mesh, portrait_512x512, false)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(detect_and_mesh, crop_1800x2400, true)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(analyze, portrait_512x512, false)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(analyze, crop_1800x2400, true)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace fotaro

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
