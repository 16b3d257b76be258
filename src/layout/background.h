#pragma once
// Background images for the interface's previews: one colour, a top-to-bottom
// fade, or a fade from the centre towards the corners, as PNG.
#include <functional>
#include <string>

namespace fotaro::layout {

struct BackgroundRequest {
    int width = 413;
    int height = 531;
    std::string bg_mode = "solid";
    std::string color1 = "#FFFFFF";
    std::string color2 = "#438EDB";
};

// PNG bytes of a width x height RGB image without resolution information. The
// mode is normalised (normalize_bg_mode); a gradient with an empty color2 fades
// to white. The caller bounds the size and checks the mode. Throws
// std::invalid_argument for a colour text that cannot be read or that carries
// an alpha part.
std::string gen_bg_image_builtin(const BackgroundRequest& request);

// What callers use: the renderer in force, the built-in one unless a backend
// patch replaced it.
std::string gen_bg_image(const BackgroundRequest& request);

// The "background_engine" seam: the backend patch loader's dispatcher, which
// runs a patch or else the built-in renderer with the same request, and
// answers for both (what it throws reaches the caller). An empty function
// restores the built-in renderer. Safe to call while requests run.
using BackgroundEngine = std::function<std::string(const BackgroundRequest&)>;
void set_background_engine(BackgroundEngine engine);

}  // namespace fotaro::layout
