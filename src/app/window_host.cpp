// The browser fall-back shared by every build of the window host.
#include "app/window_host.h"

#include "core/logging.h"
#include "core/service_token.h"

namespace fotaro {

std::string interface_address(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + service_token();
}

void open_browser(int port) {
    logger().info("Falling back to browser mode");
    open_url_in_browser(interface_address(port));
}

}  // namespace fotaro
