// Compares the renderer with the numpy reference in bench/ on seeded random
// images and random valid adjustments. Skipped when Debian's python3 has no numpy.
#include "color_adjustment/adjustment_renderer.h"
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
const std::string REFERENCE = std::string(FOTARO_SOURCE_DIR) + "/bench/global_adjustments_reference.py";

bool numpy_available() {
    const std::string command = std::string(PYTHON) + " -c 'import numpy' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class Randomiser {
public:
    explicit Randomiser(unsigned seed) : engine_(seed) {}

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    bool coin() { return integer(0, 1) == 1; }
    // Half the time 0, so that skipped steps are exercised too.
    double maybe(double low, double high) { return coin() ? uniform(low, high) : 0.0; }

    GlobalAdjustments adjustments() {
        static const char* const BANDS[] = {"red",  "orange", "yellow", "green",  "aqua",
                                            "cyan", "blue",   "purple", "magenta"};
        static const char* const CHANNELS[] = {"r", "red", "g", "green", "b", "blue"};
        GlobalAdjustments::Fields f;
        f.exposure = maybe(-2, 2);
        for (JsonValue* slider : {&f.contrast, &f.highlights, &f.shadows, &f.whites, &f.blacks, &f.temperature, &f.tint,
                                  &f.vibrance, &f.saturation}) {
            *slider = maybe(-1, 1);
        }
        for (int i = integer(0, 3); i > 0; --i) {
            f.hsl.push_back({BANDS[integer(0, 8)], maybe(-1, 1), maybe(-1, 1), maybe(-1, 1)});
        }
        for (int i = integer(0, 2); i > 0; --i) f.rgb.push_back({CHANNELS[integer(0, 5)], uniform(-0.3, 0.3)});
        for (int i = integer(0, 1) * integer(1, 5); i > 0; --i) f.curve.push_back({uniform(0, 1), uniform(0, 1)});
        return GlobalAdjustments(f);
    }

    Image image(int width, int height, int channels) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels);
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(integer(0, 255));
        return Image(width, height, channels, std::move(bytes));
    }

private:
    std::mt19937 engine_;
};

using fotaro::testing::write_bytes;

std::string_view as_bytes(const Image& image) {
    return {reinterpret_cast<const char*>(image.data()), image.pixels().size()};
}

struct Case {
    Image image;
    GlobalAdjustments adjustments;
};

// Renders every case with the reference in one interpreter run.
std::vector<Image> reference_render(const testing::TempDir& dir, const std::vector<Case>& cases) {
    JsonValue jobs = JsonValue::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Image& image = cases[i].image;
        const auto input = dir / ("in" + std::to_string(i) + ".raw");
        write_bytes(input, as_bytes(image));
        jobs.push_back({{"adjustments", cases[i].adjustments.to_json()},
                        {"width", image.width()},
                        {"height", image.height()},
                        {"channels", image.channels()},
                        {"input", input.string()},
                        {"output", (dir / ("out" + std::to_string(i) + ".raw")).string()}});
    }
    write_bytes(dir / "jobs.json", jobs.dump());
    const std::string command = std::string(PYTHON) + " '" + REFERENCE + "' '" + (dir / "jobs.json").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("reference renderer failed: " + command);

    std::vector<Image> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string bytes = read_file_bytes(dir / ("out" + std::to_string(i) + ".raw"));
        const Image& image = cases[i].image;
        results.emplace_back(image.width(), image.height(), image.channels(),
                             std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return results;
}

TEST(ApplyGlobalAdjustmentsReference, MatchesNumpyWithinOneLevel) {
    if (!numpy_available()) GTEST_SKIP() << PYTHON << " with numpy is not installed";
    testing::TempDir dir;
    Randomiser random(20240521);
    std::vector<Case> cases;
    for (int round = 0; round < 40; ++round) {
        const int channels = round % 3 == 2 ? 4 : 3;
        Image image = random.image(random.integer(40, 120), random.integer(30, 90), channels);
        cases.push_back({std::move(image), random.adjustments()});
    }
    const std::vector<Image> references = reference_render(dir, cases);

    for (std::size_t round = 0; round < cases.size(); ++round) {
        const Image ours = apply_global_adjustments(cases[round].image, cases[round].adjustments);
        const Image& theirs = references[round];
        int worst = 0;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < ours.pixels().size(); ++i) {
            const int difference = std::abs(ours.pixels()[i] - theirs.pixels()[i]);
            worst = std::max(worst, difference);
            differing += difference != 0;
        }
        const std::string what =
            "round " + std::to_string(round) + ", adjustments " + cases[round].adjustments.to_json().dump();
        EXPECT_LE(worst, 1) << what;
        // Single-precision rounding may move a value across a half level now and then, not often.
        EXPECT_LT(differing, ours.pixels().size() / 100 + 1) << what;
    }
}

}  // namespace
}  // namespace fotaro
