// Compares the face balance metrics and the paired correction with the numpy
// reference in bench/ on seeded images with a darker side. Skipped when
// Debian's python3 has no numpy.
#include "color_adjustment/face_balance.h"
#include "color_adjustment/mask_ops.h"
#include "core/atomic_file.h"  // read_file_bytes
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace fotaro {
namespace {

const char* const PYTHON = "/usr/bin/python3";
const std::string REFERENCE = std::string(FOTARO_SOURCE_DIR) + "/bench/face_balance_reference.py";

bool numpy_available() {
    const std::string command = std::string(PYTHON) + " -c 'import numpy' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void write_image(const std::filesystem::path& path, const Image& image) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.pixels().size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Case {
    Image image{1, 1, 3};
    FaceAnalysis analysis;
    BalanceMasks masks;
    double sensitivity = 0.5, strength = 0.5;
};

// A textured face whose left half is darker, a soft elliptic face mask, a
// protected box, cheek regions and softened halves.
Case random_case(std::mt19937& engine) {
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine); };
    const int width = static_cast<int>(uniform(60, 160)), height = static_cast<int>(uniform(60, 160));
    const int channels = uniform(0, 1) < 0.3 ? 4 : 3;
    const double base = uniform(60, 200), darker = uniform(0, 40), noise = uniform(0, 30);
    Image image(width, height, channels);
    std::normal_distribution<double> grain(0, noise);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            const double level = base - (x < width / 2 ? darker : 0) + 20 * std::sin(y * 0.1);
            for (int c = 0; c < channels; ++c) {
                p[c] = static_cast<std::uint8_t>(std::clamp(level +
                                                                (c == 0   ? 15
                                                                 : c == 2 ? -10
                                                                          : 0) +
                                                                grain(engine),
                                                            0.0, 255.0));
            }
        }
    }
    Image face(width, height, 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx = (x - width / 2.0) / (width * 0.4), dy = (y - height / 2.0) / (height * 0.45);
            if (dx * dx + dy * dy <= 1) *face.pixel(x, y) = 255;
        }
    }
    face = gaussian_blur_mask(face, uniform(1, 4));
    Image features(width, height, 1);
    const std::vector<RegionBox> boxes = {{0.4, 0.3, 0.6, 0.45}, {uniform(0.1, 0.2), 0.5, 0.3, 0.55}};
    features = detail::region_mask(boxes, width, height);

    Case c;
    c.analysis.status = "ready";
    c.analysis.confidence = 1;
    c.analysis.midline = {0.5, 0.3, 0.5, 0.8};
    c.analysis.face_mask = face;
    c.analysis.protected_mask = features;
    c.analysis.left_regions = {{0.15, 0.4, 0.4, 0.7}, {0.2, 0.35, uniform(0.3, 0.45), 0.5}};
    c.analysis.right_regions = {{0.6, 0.4, 0.85, 0.7}, {0.55, 0.35, uniform(0.6, 0.8), 0.5}};
    c.masks = build_face_balance_masks(c.analysis, {width, height});
    c.sensitivity = uniform(0, 1);
    c.strength = uniform(0.1, 1);
    c.image = std::move(image);
    return c;
}

TEST(FaceBalanceReference, MatchesNumpyWithinOneLevel) {
    if (!numpy_available()) GTEST_SKIP() << PYTHON << " with numpy is not installed";
    testing::TempDir dir;
    std::mt19937 engine(20261215);
    std::vector<Case> cases;
    JsonValue jobs = JsonValue::array();
    for (int i = 0; i < 24; ++i) {
        Case c = random_case(engine);
        const std::string n = std::to_string(i);
        write_image(dir / ("in" + n), c.image);
        JsonValue masks = JsonValue::object();
        auto add = [&](const std::string& name, const Image& mask) {
            write_image(dir / (name + n), mask);
            masks[name] = (dir / (name + n)).string();
        };
        for (const char* name : {"face", "left", "right", "left_face", "right_face", "protected"}) {
            add(name, *c.masks.find(name));
        }
        const int w = c.image.width(), h = c.image.height();
        add("features", *c.analysis.protected_mask);
        add("left_region", detail::region_mask(c.analysis.left_regions, w, h));
        add("right_region", detail::region_mask(c.analysis.right_regions, w, h));
        jobs.push_back({{"width", w},
                        {"height", h},
                        {"channels", c.image.channels()},
                        {"sensitivity", c.sensitivity},
                        {"strength", c.strength},
                        {"input", (dir / ("in" + n)).string()},
                        {"masks", masks},
                        {"output", (dir / ("out" + n)).string()},
                        {"metrics", (dir / ("metrics" + n)).string()}});
        cases.push_back(std::move(c));
    }
    std::ofstream(dir / "jobs.json") << jobs.dump();
    const std::string command = std::string(PYTHON) + " '" + REFERENCE + "' '" + (dir / "jobs.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    int corrected = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string n = std::to_string(i);
        const JsonValue theirs = JsonValue::parse(read_file_bytes(dir / ("metrics" + n)));
        const JsonValue ours = calculate_balance_metrics(c.image, c.analysis, c.sensitivity);
        ASSERT_EQ(ours["status"], "ready") << i;
        EXPECT_NEAR(ours["left_luminance"].get<double>(), theirs["left"].get<double>(), 1) << i;
        EXPECT_NEAR(ours["right_luminance"].get<double>(), theirs["right"].get<double>(), 1) << i;

        BalanceSettings::Fields fields;
        fields.enabled = true;
        fields.sensitivity = c.sensitivity;
        fields.strength = c.strength;
        const Image out = apply_face_balance(c.image, c.masks, BalanceSettings(fields));
        const std::string bytes = read_file_bytes(dir / ("out" + n));
        ASSERT_EQ(bytes.size(), out.pixels().size());
        int worst = 0;
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            worst = std::max(worst, std::abs(out.pixels()[k] - static_cast<std::uint8_t>(bytes[k])));
        }
        EXPECT_LE(worst, 1) << i;
        corrected += out != c.image;
    }
    // Most cases are dark enough on one side to be corrected.
    EXPECT_GT(corrected, 12);
}

}  // namespace
}  // namespace fotaro
