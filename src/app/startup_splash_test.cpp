// The start-up splash on a private Xvfb server (1920 x 1080).
#ifdef FOTARO_WITH_GTK
#include "app/startup_splash.h"

#include "app/window_geometry.h"
#include "desktop/xvfb_display.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace fotaro {
namespace {

using namespace std::chrono_literals;

using testing::command_line;
using testing::command_output;
using testing::eventually;

std::string splash_window() {
    return command_line("xdotool search --onlyvisible --name '^Fotaro$' 2>/dev/null | head -n1");
}

TEST(StartupSplash, ShowsTheImageCentredUntilAskedToClose) {
    testing::XvfbDisplay::shared();
    ASSERT_EQ(VIPS_INIT("fotaro_app_tests"), 0);
    vips::VImage artwork = vips::VImage::new_from_file(get_startup_splash_path().c_str());
    Size shown = fit_splash_size(artwork.width(), artwork.height(), 760, 460);
    Position place = center_window_position(shown, ScreenArea{{1920, 1080}});

    auto splash = show_startup_splash();
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(eventually([] { return !splash_window().empty(); }));
    std::string id = splash_window();
    EXPECT_EQ(
        command_line("xdotool getwindowgeometry " + id + " | tail -n 2 | tr -s ' ' | cut -d' ' -f3 | paste -sd' '"),
        std::to_string(place.x) + "," + std::to_string(place.y) + " " + std::to_string(shown.width) + "x" +
            std::to_string(shown.height));

    // On screen is the artwork itself: the same average colour, band by band.
    std::string png = command_output("import -window " + id + " png:- 2>/dev/null");
    ASSERT_FALSE(png.empty());
    vips::VImage shot =
        vips::VImage::new_from_buffer(png.data(), png.size(), "").extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage expected = artwork.extract_band(0, vips::VImage::option()->set("n", 3));
    for (int band = 0; band < 3; ++band)
        EXPECT_NEAR(shot.extract_band(band).avg(), expected.extract_band(band).avg(), 2.0) << "band " << band;

    // Any thread may ask, any number of times.
    std::thread([&] { splash->close(); }).join();
    splash->close();
    EXPECT_TRUE(eventually([] { return splash_window().empty(); }));
}

}  // namespace
}  // namespace fotaro
#endif
