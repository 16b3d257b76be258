// Renders raw pixels with apply_global_adjustments and reports the best time,
// for compare_global_adjustments.py:
//   global_adjustments_cli ADJUSTMENTS.json WIDTH HEIGHT CHANNELS IN.raw OUT.raw REPEATS
// ADJUSTMENTS.json is a globalAdjustments object; prints "best_ms <value>".
#include "color_adjustment/adjustment_renderer.h"
#include "color_adjustment/edit_state.h"
#include "core/atomic_file.h"
#include "core/json_input.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace fotaro;
    if (argc != 8) {
        std::cerr << "usage: " << argv[0] << " ADJUSTMENTS.json WIDTH HEIGHT CHANNELS IN.raw OUT.raw REPEATS\n";
        return 2;
    }
    const JsonInput<JsonValue> adjustments_json = read_json_input<JsonValue>(read_file_bytes(argv[1]));
    if (!adjustments_json.well_formed()) {
        std::cerr << argv[1] << ": " << adjustments_json.problem << "\n";
        return 2;
    }
    const GlobalAdjustments adjustments =
        parse_edit_state(JsonValue{{"globalAdjustments", adjustments_json.value}}).global_adjustments;
    const std::string input = read_file_bytes(argv[5]);
    const Image image(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]),
                      std::vector<std::uint8_t>(input.begin(), input.end()));
    const int repeats = std::max(1, std::stoi(argv[7]));

    double best_ms = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Image result = apply_global_adjustments(image, adjustments);
        const auto stop = std::chrono::steady_clock::now();
        best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(stop - start).count());
        if (i == 0) {
            std::ofstream out(argv[6], std::ios::binary);
            out.write(reinterpret_cast<const char*>(result.data()),
                      static_cast<std::streamsize>(result.pixels().size()));
        }
    }
    std::printf("best_ms %.3f\n", best_ms);
    return 0;
}
