// Window and splash sizes and positions on screens of several sizes.
#include "app/window_geometry.h"

#include "app/window_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace fotaro {
namespace {

struct PlacementCase {
    const char* name;
    WindowKind kind;
    ScreenArea screen;
    WindowPlacement expected;
};

const PlacementCase PLACEMENT_CASES[] = {
    {"main on 1920x1080", MAIN_WINDOW_KIND, {1920, 1080}, {{1500, 920}, {210, 80}, {980, 680}}},
    {"child on 1920x1080", CHILD_WINDOW_KIND, {1920, 1080}, {{1200, 800}, {360, 140}, {900, 600}}},
    {"editor on 1920x1080", COLOR_ADJUSTMENT_WINDOW_KIND, {1920, 1080}, {{1440, 920}, {240, 80}, {1100, 720}}},
    {"main on 1366x768", MAIN_WINDOW_KIND, {1366, 768}, {{1122, 688}, {122, 40}, {980, 680}}},
    {"child on 1366x768", CHILD_WINDOW_KIND, {1366, 768}, {{1032, 688}, {167, 40}, {900, 600}}},
    {"editor on 1366x768: minimum capped by the fitted size",
     COLOR_ADJUSTMENT_WINDOW_KIND,
     {1366, 768},
     {{1077, 688}, {144, 40}, {1077, 688}}},
    {"main on 1024x600", MAIN_WINDOW_KIND, {1024, 600}, {{848, 520}, {88, 40}, {848, 520}}},
    {"main on 300x200: the 320-pixel floor exceeds the screen",
     MAIN_WINDOW_KIND,
     {300, 200},
     {{320, 196}, {0, 2}, {320, 196}}},
    {"main on a 1366x768 primary monitor at x=1920",
     MAIN_WINDOW_KIND,
     {{1366, 768}, {1920, 0}},
     {{1122, 688}, {2042, 40}, {980, 680}}},
};

TEST(WindowPlacement, FitsCentresAndCapsTheMinimumOnEachScreen) {
    for (const auto& c : PLACEMENT_CASES) EXPECT_EQ(place_window(c.kind, c.screen), c.expected) << c.name;
}

struct FitCase {
    const char* name;
    Size requested;
    Size screen;
    int horizontal_margin;
    int vertical_margin;
    Size expected;
};

const FitCase FIT_CASES[] = {
    {"never enlarged", {400, 300}, {1920, 1080}, 40, 80, {400, 300}},
    {"half rounds to even (2.5 -> 2)", {1000, 5}, {540, 1080}, 40, 80, {500, 2}},
    {"half rounds to even (3.5 -> 4)", {1000, 7}, {540, 1080}, 40, 80, {500, 4}},
    {"negative margins count as none", {1500, 920}, {1000, 1000}, -50, -50, {1000, 613}},
    {"height floor of 240", {400, 2000}, {1920, 100}, 40, 80, {48, 240}},
    {"never below one pixel", {100000, 10}, {1920, 1080}, 40, 80, {1880, 1}},
};

TEST(FitWindowSize, ShrinksToTheScreenLessMargins) {
    for (const auto& c : FIT_CASES)
        EXPECT_EQ(fit_window_size(c.requested, c.screen, c.horizontal_margin, c.vertical_margin), c.expected) << c.name;
}

struct CenterCase {
    const char* name;
    Size window;
    ScreenArea screen;
    Position expected;
};

const CenterCase CENTER_CASES[] = {
    {"wider than the screen starts at the left edge", {2000, 900}, {1920, 1080}, {0, 90}},
    {"odd difference rounds down", {101, 101}, {200, 200}, {49, 49}},
    {"one pixel too large on both sides", {201, 201}, {200, 200}, {0, 0}},
    {"exact fit", {1920, 1080}, {1920, 1080}, {0, 0}},
    {"within a primary monitor right of another", {1500, 920}, {{1920, 1080}, {1920, 0}}, {2130, 80}},
    {"too large for a monitor right of another", {2000, 900}, {{1920, 1080}, {1920, 0}}, {1920, 90}},
    {"within a monitor left of and below the origin", {100, 100}, {{200, 200}, {-200, 300}}, {-150, 350}},
};

TEST(CenterWindowPosition, CentresAndNeverGoesNegative) {
    for (const auto& c : CENTER_CASES) EXPECT_EQ(center_window_position(c.window, c.screen), c.expected) << c.name;
}

struct SplashBoundsCase {
    Size screen;
    Size expected;
};

const SplashBoundsCase SPLASH_BOUNDS_CASES[] = {
    {{1366, 768}, {760, 399}},
    {{1920, 1080}, {760, 460}},
    {{800, 600}, {496, 312}},
    {{320, 200}, {320, 180}},
};

TEST(SplashBounds, FollowTheScreenWithinTheirLimits) {
    for (const auto& c : SPLASH_BOUNDS_CASES)
        EXPECT_EQ(splash_bounds(c.screen), c.expected) << c.screen.width << "x" << c.screen.height;
}

struct SplashFitCase {
    const char* name;
    Size source;
    Size bounds;
    Size expected;
};

const SplashFitCase SPLASH_FIT_CASES[] = {
    {"2000x1200 on a 1920x1080 screen (scale 0.38)", {2000, 1200}, {760, 460}, {760, 456}},
    {"never enlarged", {400, 300}, {760, 460}, {400, 300}},
    {"height-bound", {1000, 2000}, {760, 460}, {230, 460}},
    {"never below one pixel", {100000, 10}, {760, 460}, {760, 1}},
};

TEST(FitSplashSize, ScalesDownIntoTheBounds) {
    for (const auto& c : SPLASH_FIT_CASES)
        EXPECT_EQ(fit_splash_size(c.source.width, c.source.height, c.bounds.width, c.bounds.height), c.expected)
            << c.name;
}

TEST(FitSplashSize, RejectsZeroAndNegativeArguments) {
    const int arguments[][4] = {{0, 300, 760, 460}, {400, 0, 760, 460},  {400, 300, 0, 460},
                                {400, 300, 760, 0}, {-1, 300, 760, 460}, {400, 300, 760, -460}};
    for (const auto& a : arguments) {
        try {
            fit_splash_size(a[0], a[1], a[2], a[3]);
            ADD_FAILURE() << "accepted " << a[0] << "," << a[1] << "," << a[2] << "," << a[3];
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "splash image and bounds must be positive");
        }
    }
}

TEST(WindowTitles, MainTitleCarriesTheVersion) { EXPECT_EQ(main_window_title(), "Fotaro v3.17"); }

}  // namespace
}  // namespace fotaro
