// Serves GET /api/preset-image for one remote preview (from the RunningHub
// simulator's image host, reached through the test resolver) and the same
// picture as the static file /static/bench-preview.png, on a free port of
// 127.0.0.1, for bench/preset_image_vs_static.sh. Prints "port: <n>" and serves
// until killed. Home, catalogue and static folder are temporary.
#include "core/http_frame.h"
#include "core/logging.h"
#include "core/png_writer.h"
#include "core/static_router.h"
#include "generation/preset_routes.h"
#include "generation/presets.h"
#include "runninghub_sim.h"
#include "support/local_https_server.h"
#include "support/scoped_home.h"
#include "support/temp_dir.h"

#include <fstream>
#include <iostream>
#include <random>
#include <vector>

using namespace fotaro;

namespace {

// About 100 KB: noise barely compresses.
std::string noise_png() {
    constexpr int WIDTH = 200, HEIGHT = 170;
    std::vector<unsigned char> pixels(WIDTH * HEIGHT * 3);
    std::mt19937 random(17);
    for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
    return encode_png({pixels.data(), WIDTH, HEIGHT, 3});
}

}  // namespace

int main() {
    testing::ScopedHome home;
    setup_logging();
    logger().set_stderr_enabled(false);
    runninghub_sim::Simulator simulator;
    testing::ScopedOutboundPolicy policy(testing::test_outbound_policy(
        {{runninghub_sim::IMAGE_HOST, {*parse_ip_address("127.0.0.1")}}}, simulator.ca_file()));

    const std::string picture = noise_png();
    simulator.publish_picture("bench-preview.png", picture, "image/png");
    testing::TempDir catalogue, static_files;
    std::ofstream(catalogue / "presets.json")
        << json{{"categories",
                 {{{"id", "bench"},
                   {"name", "bench"},
                   {"options", {{{"index", 1}, {"preview_image_url", simulator.picture_url("bench-preview.png")}}}}}}}}
               .dump();
    generation::set_preset_static_dir_for_tests(catalogue.path());
    std::ofstream(static_files / "bench-preview.png", std::ios::binary) << picture;
    set_override_dir(static_files.path());

    HttpFrame frame;
    register_static_routes(frame);
    generation::register_preset_routes(frame);
    if (!frame.bind(0)) return 1;
    std::cout << "port: " << frame.port() << "\nremote: " << simulator.picture_url("bench-preview.png") << std::endl;
    return frame.listen() ? 0 : 1;
}
