#pragma once
// Sizes and positions of the program's windows on the primary screen.
#include <optional>
#include <string>

namespace fotaro {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};

// A monitor's part of the desktop; windows are placed within it.
struct ScreenArea {
    Size size;
    Position origin{};  // the top-left corner on the whole desktop
    bool operator==(const ScreenArea&) const = default;
};

inline constexpr Size FALLBACK_SCREEN_SIZE{1920, 1080};

// The primary monitor in physical pixels, or 1920 x 1080 at (0, 0) when the system gives none.
ScreenArea get_primary_screen();
Size get_primary_screen_size();

// Centred on the screen (the primary one when none is given), never left of or
// above its top-left corner.
Position center_window_position(Size window, std::optional<ScreenArea> screen = std::nullopt);

// Shrinks (never enlarges) a requested window size to fit the screen less the margins.
Size fit_window_size(Size requested, std::optional<Size> screen = std::nullopt, int horizontal_margin = 40,
                     int vertical_margin = 80);

// The splash bounds for a screen, and the splash image fitted into them.
Size splash_bounds(Size screen);
// Throws std::invalid_argument("splash image and bounds must be positive").
Size fit_splash_size(int source_width, int source_height, int max_width, int max_height);

// Rounds to the nearest integer, halves to even.
long round_half_even(double value);

}  // namespace fotaro
