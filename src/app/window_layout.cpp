#include "app/window_layout.h"

#include "core/active_version.h"

#include <algorithm>

namespace fotaro {

// The active version follows static updates.
std::string main_window_title() { return "Fotaro v" + active_version(); }

WindowPlacement place_window(const WindowKind& kind, std::optional<ScreenArea> screen) {
    ScreenArea on = screen ? *screen : get_primary_screen();
    Size size = fit_window_size(kind.requested, on.size);
    return {size,
            center_window_position(size, on),
            {std::min(kind.minimum.width, size.width), std::min(kind.minimum.height, size.height)}};
}

}  // namespace fotaro
