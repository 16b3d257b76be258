// The local ID photo on a 3000 x 4000 JPEG (the portrait fixture enlarged, its
// shoulders running out of the bottom edge) to a finished 护照 photo, as the
// route makes it: decode, face check, segmentation, matte, blue background,
// document crop, PNG. Goal: under 1.5 s on 2 cores. Beside it, the numpy +
// Pillow pipeline (bench/local_id_photo_reference.py) on the same JPEG with
// the same model outputs read from files (the 256 x 256 mask and the crop),
// against the same steps of ours (decode, matte, compose, crop, PNG).
//   taskset -c 12,13 build/bench/local_id_photo_bench
#include "app/face_landmark_finder.h"
#include "app/local_id_photo_services.h"
#include "compliance/compliance.h"
#include "core/atomic_file.h"
#include "core/png_writer.h"
#include "local_id_photo/id_photo.h"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
namespace lip = local_id_photo;

const fs::path SOURCE = FOTARO_SOURCE_DIR;
const fs::path MODELS = SOURCE / "static" / "models";
const fs::path OUT = fs::path(FOTARO_BINARY_DIR) / "local_id_photo_bench";
constexpr int RUNS = 5;

std::string jpeg_3000x4000() {
    const vips::VImage portrait = vips::VImage::new_from_file((SOURCE / "tests/fixtures/portrait.png").c_str())
                                      .extract_band(0, vips::VImage::option()->set("n", 3));
    const vips::VImage big =
        portrait.resize(3000.0 / portrait.width(), vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    const vips::VImage canvas = vips::VImage::black(3000, 4000, vips::VImage::option()->set("bands", 3)) + 255;
    const vips::VImage photo =
        canvas.cast(VIPS_FORMAT_UCHAR).insert(big.cast(VIPS_FORMAT_UCHAR), 0, 4000 - big.height());
    void* data = nullptr;
    std::size_t size = 0;
    photo.write_to_buffer(".jpg", &data, &size, vips::VImage::option()->set("Q", 90));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string png_of(const lip::DocumentPhoto& cut) {
    const lip::Rgb8 out = lip::rgb8_of(cut.image);
    return encode_png({out.pixels.data(), out.width, out.height, 3}, Resolution{cut.dpi, cut.dpi});
}

int run() {
    fs::create_directories(OUT);
    const std::string jpeg = jpeg_3000x4000();
    write_file_atomic(OUT / "photo_3000x4000.jpg", jpeg);
    const compliance::FaceLandmarkFinder finder = face_mesh_landmark_finder(MODELS);
    const lip::Services services = local_id_photo_services(finder, MODELS);
    const lip::PersonSegmenter segmenter = lip::PersonSegmenter::from_file(services.model_path);
    const lip::BackgroundChoice blue = lip::background_choice("solid", "#438EDB", "");

    // The whole route's work, end to end.
    std::vector<double> totals;
    std::string png;
    for (int run = 0; run < RUNS + 1; ++run) {
        const auto start = std::chrono::steady_clock::now();
        png = png_of(lip::make_id_photo(lip::decode_photo(jpeg), blue, {"passport"}, services, segmenter));
        if (run > 0) totals.push_back(ms_since(start));  // the first run loads the face models
    }
    write_file_atomic(OUT / "passport.png", png);

    // The same steps one by one: what each costs, and the part the numpy
    // pipeline also does.
    std::vector<double> decode, faces, model, matte, compose, crop, encode;
    lip::Plane<float> mask;
    compliance::CropRect rect;
    std::array<int, 2> size{};
    for (int run = 0; run < RUNS; ++run) {
        auto start = std::chrono::steady_clock::now();
        const vips::VImage rgb = lip::decode_photo(jpeg);
        decode.push_back(ms_since(start));
        start = std::chrono::steady_clock::now();
        if (!services.face_problem(rgb).empty()) return 1;
        faces.push_back(ms_since(start));
        start = std::chrono::steady_clock::now();
        const lip::Rgb8 photo = lip::rgb8_of(rgb);
        mask = segmenter.mask(photo);
        model.push_back(ms_since(start));
        start = std::chrono::steady_clock::now();
        const lip::Matte refined = lip::refine_matte(photo, mask);
        matte.push_back(ms_since(start));
        start = std::chrono::steady_clock::now();
        const vips::VImage composed = lip::image_of(lip::composed(photo, refined, blue));
        compose.push_back(ms_since(start));
        // The crop as the document crop finds it (its face search counted with the faces).
        start = std::chrono::steady_clock::now();
        const compliance::FaceLandmarks face = finder(composed);
        const double find_ms = ms_since(start);
        const compliance::DocumentRules& passport = *compliance::find_document_rules("passport");
        start = std::chrono::steady_clock::now();
        const compliance::ComplianceReport report =
            compliance::check_compliance(passport, compliance::rgb_pixels(composed), 300, face.points, face.faces);
        if (!report.crop) return 1;
        rect = *report.crop;
        size = compliance::document_pixel_size(passport, 300);
        const lip::DocumentPhoto cut{compliance::crop_to_document(composed, report), 300};
        crop.push_back(ms_since(start));
        faces.back() += find_ms;
        start = std::chrono::steady_clock::now();
        const std::string written = png_of(cut);
        if (written.empty()) return 1;
        encode.push_back(ms_since(start));
    }
    write_file_atomic(OUT / "mask_256.f32",
                      std::string_view(reinterpret_cast<const char*>(mask.values.data()), mask.values.size() * 4));
    const std::string crop_text = std::to_string(rect.x) + " " + std::to_string(rect.y) + " " +
                                  std::to_string(rect.width) + " " + std::to_string(rect.height) + " " +
                                  std::to_string(size[0]) + " " + std::to_string(size[1]);
    write_file_atomic(OUT / "crop.txt", crop_text);

    const double ours = median(decode) + median(matte) + median(compose) + median(crop) + median(encode);
    const std::string command = "/usr/bin/python3 " + (SOURCE / "bench/local_id_photo_reference.py").string() + " " +
                                OUT.string() + " " + std::to_string(RUNS);
    double numpy = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256] = {0};
        if (fgets(line, sizeof line, pipe)) numpy = std::atof(line);
        pclose(pipe);
    }
    const double total = median(totals);
    std::printf("3000x4000 JPEG -> 护照 %dx%d PNG, median of %d runs\n", size[0], size[1], RUNS);
    std::printf("  whole route work       %8.1f ms   goal < 1500 ms: %s\n", total, total < 1500 ? "met" : "NOT met");
    std::printf(
        "  decode %.1f | faces (2 searches) %.1f | model %.1f | matte %.1f | compose %.1f | crop %.1f | png %.1f ms\n",
        median(decode), median(faces), median(model), median(matte), median(compose), median(crop), median(encode));
    std::printf("  shared steps: ours     %8.1f ms\n", ours);
    std::printf("  shared steps: numpy    %8.1f ms   (numpy + Pillow, model outputs from files)\n", numpy);
    if (numpy > 0) std::printf("  ratio numpy / ours     %8.2f\n", numpy / ours);
    std::printf("  pictures in %s\n", OUT.c_str());
    return 0;
}

}  // namespace
}  // namespace fotaro

int main(int, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    return fotaro::run();
}
