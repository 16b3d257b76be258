#include "layout/colour_text.h"

#include <gtest/gtest.h>

#include <tuple>

namespace fotaro::layout {
namespace {

TEST(ColourText, ReadsTheCssForms) {
    struct Case {
        const char* text;
        int red, green, blue, alpha;
        bool alpha_written;
    } cases[] = {
        {"#D1D5DB", 209, 213, 219, 255, false},
        {"#fff", 255, 255, 255, 255, false},
        {"#F00a", 255, 0, 0, 170, true},
        {"#438edb80", 67, 142, 219, 128, true},
        {"  #438EDB\n", 67, 142, 219, 255, false},
        {"rgb(1, 2, 3)", 1, 2, 3, 255, false},
        {"RGB(100%,0%,50%)", 255, 0, 128, 255, false},
        {"rgb(10 20 30 / 0.5)", 10, 20, 30, 128, true},
        {"rgba(10,20,30,1)", 10, 20, 30, 255, true},
        {"rgba(10,20,30,25%)", 10, 20, 30, 64, true},
        {"hsl(0, 100%, 50%)", 255, 0, 0, 255, false},
        {"hsl(120deg 100% 25%)", 0, 128, 0, 255, false},
        {"hsl(-120, 100%, 50%)", 0, 0, 255, 255, false},
        {"hsv(240, 100%, 100%)", 0, 0, 255, 255, false},
        {"hsb(60, 100%, 100%)", 255, 255, 0, 255, false},
        {"hsl(0, 0%, 100%, 0.2)", 255, 255, 255, 51, true},
        {"red", 255, 0, 0, 255, false},
        {"LightSteelBlue", 176, 196, 222, 255, false},
        {"rebeccapurple", 102, 51, 153, 255, false},
        {"transparent", 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        const auto colour = parse_colour_text(c.text);
        ASSERT_TRUE(colour) << c.text;
        EXPECT_EQ(std::tuple(int(colour->red), int(colour->green), int(colour->blue), int(colour->alpha),
                             colour->alpha_written),
                  std::tuple(c.red, c.green, c.blue, c.alpha, c.alpha_written))
            << c.text;
    }
}

TEST(ColourText, RefusesEverythingElse) {
    for (const char* text : {"",
                             "#",
                             "#12",
                             "#12345",
                             "#1234567",
                             "#GGG",
                             "D1D5DB",
                             "rgb(1,2)",
                             "rgb(1,2,3,4,5)",
                             "rgb(256,0,0)",
                             "rgb(-1,0,0)",
                             "rgb(1,2,3",
                             "rgb(a,b,c)",
                             "rgba(1,2,3,2)",
                             "hsl(0,101%,50%)",
                             "hsl(10%,50%,50%)",
                             "cmyk(0,0,0,0)",
                             "reddish",
                             "nan",
                             "rgb(nan,0,0)",
                             "rgb(1e400,0,0)"})
        EXPECT_FALSE(parse_colour_text(text)) << text;
}

}  // namespace
}  // namespace fotaro::layout
