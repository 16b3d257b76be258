/*
 * Asks the X server for the position and size of the primary monitor. If none is marked primary
 * the first one listed is taken, and without any monitor the whole default screen at 0,0. The
 * result is empty only when no display can be opened.
 */
#include "platform/screen.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace fotaro::platform {

// Opens a display connection of its own, so any thread may ask.
std::optional<MonitorArea> primary_monitor() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::optional<MonitorArea> area;
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count)) {
        int chosen = 0;
        for (int i = 0; i < count; ++i)
            if (monitors[i].primary) {
                chosen = i;
                break;
            }
        // `chosen` is 0 even for an empty list, which must not be indexed.
        if (count > 0) {
            const XRRMonitorInfo& m = monitors[chosen];
            area = MonitorArea{m.x, m.y, m.width, m.height};
        }
        XRRFreeMonitors(monitors);
    }
    if (!area) {
        int screen = DefaultScreen(display);
        area = MonitorArea{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    }
    XCloseDisplay(display);
    return area;
}

}  // namespace fotaro::platform
