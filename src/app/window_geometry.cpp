#include "app/window_geometry.h"

#include "core/logging.h"
#include "platform/screen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace fotaro {

long round_half_even(double value) { return std::lrint(value); }  // default rounding mode is to-nearest-even

ScreenArea get_primary_screen() {
    try {
        if (auto area = platform::primary_monitor(); area && area->width > 0 && area->height > 0)
            return {{area->width, area->height}, {area->x, area->y}};
    } catch (const std::exception& error) {
        logger().debug(std::string("screen size unavailable: ") + error.what());
    }
    return {FALLBACK_SCREEN_SIZE, {0, 0}};
}

Size get_primary_screen_size() { return get_primary_screen().size; }

Position center_window_position(Size window, std::optional<ScreenArea> screen) {
    ScreenArea s = screen ? *screen : get_primary_screen();
    auto floor_half = [](int difference) { return difference >= 0 ? difference / 2 : -((-difference + 1) / 2); };
    return {s.origin.x + std::max(0, floor_half(s.size.width - window.width)),
            s.origin.y + std::max(0, floor_half(s.size.height - window.height))};
}

Size fit_window_size(Size requested, std::optional<Size> screen, int horizontal_margin, int vertical_margin) {
    Size s = screen ? *screen : get_primary_screen_size();
    double max_width = std::max(320, s.width - std::max(0, horizontal_margin));
    double max_height = std::max(240, s.height - std::max(0, vertical_margin));
    double scale = std::min({1.0, max_width / requested.width, max_height / requested.height});
    return {static_cast<int>(std::max(1L, round_half_even(requested.width * scale))),
            static_cast<int>(std::max(1L, round_half_even(requested.height * scale)))};
}

Size splash_bounds(Size screen) {
    return {std::max(320, std::min(760, static_cast<int>(std::floor(0.62 * screen.width)))),
            std::max(180, std::min(460, static_cast<int>(std::floor(0.52 * screen.height))))};
}

Size fit_splash_size(int source_width, int source_height, int max_width, int max_height) {
    if (source_width <= 0 || source_height <= 0 || max_width <= 0 || max_height <= 0)
        throw std::invalid_argument("splash image and bounds must be positive");
    double scale =
        std::min({static_cast<double>(max_width) / source_width, static_cast<double>(max_height) / source_height, 1.0});
    return {static_cast<int>(std::min<long>(max_width, std::max(1L, round_half_even(source_width * scale)))),
            static_cast<int>(std::min<long>(max_height, std::max(1L, round_half_even(source_height * scale))))};
}

}  // namespace fotaro
