// The compliance check of an 1800 x 2400 result (the ID portrait fixture
// enlarged) with the face models loaded: landmarks plus measurements, and the
// measurements alone. Run after scripts/install-deps.sh:
//   build/bench/compliance_bench
#include "app/face_landmark_finder.h"
#include "compliance/compliance.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "portrait.png";

const vips::VImage& large_result() {
    static const vips::VImage image = [] {
        const vips::VImage portrait = vips::VImage::new_from_file(PORTRAIT.c_str());
        const vips::VImage big = portrait.resize(2400.0 / portrait.height());
        return big.extract_area((big.width() - 1800) / 2, 0, 1800, 2400).copy_memory();
    }();
    return image;
}

compliance::RgbImage pixels_of(const vips::VImage& image) {
    std::size_t size = 0;
    void* memory = image.write_to_memory(&size);
    compliance::RgbImage rgb{
        image.width(), image.height(), {static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size}};
    g_free(memory);
    return rgb;
}

const compliance::FaceLandmarkFinder& finder() {
    static const compliance::FaceLandmarkFinder loaded = face_mesh_landmark_finder(MODELS);
    return loaded;
}

void BM_CheckWithLandmarks(benchmark::State& state) {
    const compliance::DocumentRules& passport = *compliance::find_document_rules("passport");
    finder()(large_result());  // models loaded before timing
    for (auto _ : state) {
        const compliance::FaceLandmarks face = finder()(large_result());
        benchmark::DoNotOptimize(compliance::check_compliance(passport, pixels_of(large_result()), 300, face.points));
    }
}
BENCHMARK(BM_CheckWithLandmarks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasurementsOnly(benchmark::State& state) {
    const compliance::DocumentRules& passport = *compliance::find_document_rules("passport");
    const compliance::FaceLandmarks face = finder()(large_result());
    const compliance::RgbImage rgb = pixels_of(large_result());
    for (auto _ : state) benchmark::DoNotOptimize(compliance::check_compliance(passport, rgb, 300, face.points));
}
BENCHMARK(BM_MeasurementsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fotaro

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
