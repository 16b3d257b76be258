#pragma once
// The three kinds of desktop window, their titles and where they go on the
// primary screen.
#include "app/window_geometry.h"

#include <optional>
#include <string>

namespace fotaro {

struct WindowKind {
    Size requested;
    Size minimum;  // capped by the fitted size, so a small screen can still hold the window
};

inline constexpr WindowKind MAIN_WINDOW_KIND{{1500, 920}, {980, 680}};
inline constexpr WindowKind CHILD_WINDOW_KIND{{1200, 800}, {900, 600}};
inline constexpr WindowKind COLOR_ADJUSTMENT_WINDOW_KIND{{1440, 920}, {1100, 720}};

inline constexpr const char* CHILD_WINDOW_TITLE = "Fotaro - 网页";
inline constexpr const char* COLOR_ADJUSTMENT_WINDOW_TITLE = "Fotaro - 调整色彩";
// The question asked when the main window is closed while tasks run.
inline constexpr const char* CLOSE_QUESTION_TITLE = "关闭 Fotaro";

// "Fotaro v" followed by the active version.
std::string main_window_title();

struct WindowPlacement {
    Size size;
    Position position;
    Size minimum;
    bool operator==(const WindowPlacement&) const = default;
};

// The fitted size, the centred position and the minimum size of a window of
// that kind (on the primary screen when none is given).
WindowPlacement place_window(const WindowKind& kind, std::optional<ScreenArea> screen = std::nullopt);

}  // namespace fotaro
