// Face balance and retouch figures on an 1800 x 2400 enlargement of the
// astronaut portrait, each the median of several runs:
//   1. metrics + paired correction with a ready analysis and built masks,
//      beside the numpy reference (bench/face_balance_reference.py) on the same
//      input: the ratio (goal: 20 times or more);
//   2. the balance-mask blur (sigma 32, a half-plane) beside libvips gaussblur:
//      the ratio (goal: 10 times or more);
//   3. 20 strokes of the reference retouch plug-in (retouch_module/ beside the
//      program), the base render included (goal: under 100 ms).
// Run after building, from the source tree (naming sections runs only those:
// balance, blur, strokes):
//   build/bench/face_balance_bench [section...]
#include "color_adjustment/face_balance.h"
#include "color_adjustment/mask_ops.h"
#include "color_adjustment/retouch_loader.h"
#include "core/atomic_file.h"
#include "core/memory_reuse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

const fs::path MODELS = fs::path(FOTARO_SOURCE_DIR) / "static" / "models";
const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";
const fs::path REFERENCE = fs::path(FOTARO_SOURCE_DIR) / "bench" / "face_balance_reference.py";
const int RUNS = 7;

double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void write_image(const fs::path& path, const Image& image) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.pixels().size()));
}

// The numpy reference's mean time per run on the same job, in ms.
double numpy_ms(const Image& image, const FaceAnalysis& analysis, const BalanceMasks& masks, const fs::path& dir) {
    write_image(dir / "in", image);
    JsonValue paths = JsonValue::object();
    for (const char* name : {"face", "left", "right", "left_face", "right_face", "protected"}) {
        write_image(dir / name, *masks.find(name));
        paths[name] = (dir / name).string();
    }
    write_image(dir / "left_region", detail::region_mask(analysis.left_regions, image.width(), image.height()));
    write_image(dir / "right_region", detail::region_mask(analysis.right_regions, image.width(), image.height()));
    paths["left_region"] = (dir / "left_region").string();
    paths["right_region"] = (dir / "right_region").string();
    const JsonValue jobs = JsonValue::array({{{"width", image.width()},
                                              {"height", image.height()},
                                              {"channels", image.channels()},
                                              {"sensitivity", 0.5},
                                              {"strength", 1.0},
                                              {"input", (dir / "in").string()},
                                              {"masks", paths},
                                              {"output", (dir / "out").string()},
                                              {"metrics", (dir / "metrics").string()}}});
    std::ofstream(dir / "jobs.json") << jobs.dump();
    const std::string command = "/usr/bin/python3 '" + REFERENCE.string() + "' '" + (dir / "jobs.json").string() +
                                "' --repeat 3 > '" + (dir / "seconds").string() + "'";
    if (std::system(command.c_str()) != 0) return -1;
    return std::stod(read_file_bytes(dir / "seconds")) * 1000;
}

BrushStroke stroke(const char* tool, double x, double y, std::mt19937& engine) {
    std::uniform_real_distribution<double> step(-0.03, 0.03);
    BrushStroke::Fields fields;
    fields.tool = tool;
    fields.points = JsonValue::array();
    for (int i = 0; i < 4; ++i)
        fields.points.push_back(
            {std::clamp(x + i * step(engine), 0.0, 1.0), std::clamp(y + i * step(engine), 0.0, 1.0)});
    fields.size = 60;
    fields.feather = 0.5;
    fields.strength = 0.8;
    if (std::string(tool) == "clone") fields.source_point = JsonValue::array({0.5, 0.2});
    if (std::string(tool) == "paint") fields.color = "#c08070";
    return BrushStroke(fields);
}

int run(const std::vector<std::string>& sections) {
    auto wanted = [&](const char* name) {
        return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    if (VIPS_INIT("face_balance_bench") != 0) return 1;
    keep_image_memory_for_reuse();  // as the program does at start
    vips::VImage source = vips::VImage::new_from_file(PORTRAIT.c_str());
    const Image image = to_rgb(Image::from_vips(source.resize(2400.0 / 512).extract_area(300, 0, 1800, 2400)));
    const FaceAnalysis analysis = MediaPipeFaceAnalyzer(MODELS).analyze(image);
    if (!analysis.ready()) {
        std::fprintf(stderr, "face analysis unavailable: %s\n", analysis.message.c_str());
        return 1;
    }
    const BalanceMasks masks = build_face_balance_masks(analysis, {image.width(), image.height()});
    BalanceSettings::Fields fields;
    fields.enabled = true;
    fields.strength = 1.0;
    const BalanceSettings settings(fields);

    // 1. Metrics and paired correction.
    if (wanted("balance")) {
        const double ours = median_ms([&] {
            calculate_balance_metrics(image, analysis, 0.5);
            apply_face_balance(image, masks, settings);
        });
        const fs::path dir = fs::temp_directory_path() / "fotaro_face_balance_bench";
        fs::create_directories(dir);
        const double numpy = numpy_ms(image, analysis, masks, dir);
        fs::remove_all(dir);
        std::printf(
            "balance 1800x2400 (metrics + paired correction): %.1f ms; numpy %.1f ms; ratio %.1fx (goal >= 20x)\n",
            ours, numpy, numpy / ours);
    }

    // 2. The mask blur.
    if (wanted("blur")) {
        Image half(image.width(), image.height(), 1);
        for (int y = 0; y < half.height(); ++y) std::fill(half.pixel(0, y), half.pixel(900, y), 255);
        const double blur = median_ms([&] { gaussian_blur_mask(half, 32); });
        const vips::VImage vips_half = half.to_vips();
        const double vips_blur = median_ms([&] {
            std::size_t size = 0;
            void* memory = vips_half.gaussblur(32).cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
            g_free(memory);
        });
        std::printf("mask blur sigma 32: %.1f ms; libvips gaussblur %.1f ms; ratio %.1fx (goal >= 10x)\n", blur,
                    vips_blur, vips_blur / blur);
    }
    if (!wanted("strokes")) return 0;

    // 3. Twenty strokes through the reference plug-in.
    RetouchLoader loader([] { return std::vector<fs::path>{fs::path(FOTARO_BINARY_DIR) / "src" / "retouch_module"}; });
    if (!loader.get_retouch_module()) {
        std::fprintf(stderr, "reference retouch plug-in not found\n");
        return 1;
    }
    std::mt19937 engine(5);
    std::uniform_real_distribution<double> place(0.2, 0.8);
    const char* const tools[] = {"heal", "clone", "erase", "paint", "smooth"};
    std::vector<BrushStroke> strokes;
    for (int i = 0; i < 20; ++i) strokes.push_back(stroke(tools[i % 5], place(engine), place(engine), engine));
    const double retouch = median_ms([&] { loader.apply_retouch(image, {}, BalanceSettings(), &masks, strokes, {}); });
    const double base = median_ms([&] { loader.apply_retouch(image, {}, BalanceSettings(), &masks, {}, {}); });
    std::printf(
        "20 strokes, reference plug-in, 1800x2400: %.1f ms (goal < 100 ms); the same render without strokes "
        "%.1f ms\n",
        retouch, base);
    return 0;
}

}  // namespace
}  // namespace fotaro

int main(int argc, char** argv) { return fotaro::run(std::vector<std::string>(argv + 1, argv + argc)); }
