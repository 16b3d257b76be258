// The browser fall-back shared by every build of the window host.
#include "app/window_host.h"

#include "core/logging.h"

namespace fotaro {

void open_browser(int port) {
    logger().info("Falling back to browser mode");
    open_url_in_browser("http://127.0.0.1:" + std::to_string(port));
}

}  // namespace fotaro
