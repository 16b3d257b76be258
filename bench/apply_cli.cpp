// What the editor's apply does to a file, without the HTTP around it: decode,
// render the global adjustments, encode the result PNG and write it. Reports
// the best of REPEATS, for apply_vs_opencv.py:
//   apply_cli IN OUT.png ADJUSTMENTS_JSON REPEATS
// ADJUSTMENTS_JSON is a globalAdjustments object; prints "best_ms <value>".
#include "color_adjustment/editor_images.h"
#include "core/atomic_file.h"
#include "core/json_input.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace fotaro;
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " IN OUT.png ADJUSTMENTS_JSON REPEATS\n";
        return 2;
    }
    if (VIPS_INIT(argv[0]) != 0) return 1;
    const JsonInput<JsonValue> adjustments = read_json_input<JsonValue>(argv[3]);
    if (!adjustments.well_formed()) {
        std::cerr << "adjustments: " << adjustments.problem << "\n";
        return 2;
    }
    const ParsedEditState state = parse_edit_state(JsonValue{{"globalAdjustments", adjustments.value}});
    double best_ms = 1e300;
    for (int i = 0; i < std::max(1, std::stoi(argv[4])); ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Image image = load_color_adjustment_image(argv[1]);
        write_file_atomic(argv[2], encode_result_png(render_color_adjustment_state(image, state, nullptr)));
        best_ms = std::min(best_ms,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("best_ms %.1f\n", best_ms);
    return 0;
}
