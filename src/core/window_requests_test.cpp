#include "core/window_requests.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

TEST(WindowRequests, FilterPatternsIgnoreCaseAndStarDotStarIsEveryFile) {
    struct Case {
        std::string pattern, glob;
    } cases[] = {{"*.png", "*.[pP][nN][gG]"}, {"*.*", "*"},
                 {"*.JPG", "*.[jJ][pP][gG]"}, {"*", "*"},
                 {"a1_*.x", "[aA]1_*.[xX]"},  {"照片*.png", "照片*.[pP][nN][gG]"}};
    for (const Case& c : cases) EXPECT_EQ(case_insensitive_glob(c.pattern), c.glob) << c.pattern;
}

}  // namespace
}  // namespace fotaro
