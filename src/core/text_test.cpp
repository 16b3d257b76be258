#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace fotaro {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndCountsCharacters) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::size_t characters;
    };
    const Case cases[] = {
        {"  abc\t\n", "abc", 3},
        {"\u3000证件照\u00a0", "证件照", 3},
        {"a\u2009b", "a\u2009b", 3},
        {"\xe3\x80", "\xe3\x80", 1},  // a cut-off sequence is one character, no blank
        {"", "", 0},
    };
    for (const auto& c : cases) {
        std::string_view trimmed = trim_unicode_white_space(c.text);
        EXPECT_EQ(trimmed, c.trimmed) << c.text;
        EXPECT_EQ(count_code_points(trimmed), c.characters) << c.text;
    }
}

}  // namespace
}  // namespace fotaro
