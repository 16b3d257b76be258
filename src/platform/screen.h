#pragma once
// The primary display's place and size in physical pixels.
#include <optional>

namespace fotaro::platform {

struct MonitorArea {
    int x = 0;  // of the top-left corner on the whole desktop
    int y = 0;
    int width = 0;
    int height = 0;
};

// The primary monitor (the first one when none is marked primary), or nothing
// when no display is reachable.
std::optional<MonitorArea> primary_monitor();

}  // namespace fotaro::platform
