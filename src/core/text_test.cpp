#include "core/text.h"

#include <gtest/gtest.h>

namespace fotaro {
namespace {

TEST(Text, TrimsAsciiAndUnicodeSpaceAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  abc\t\n", "abc"},
        {"\v\f\rabc\x1c", "abc"},
        {"a b", "a b"},
        {"\u3000abc\u00a0", "abc"},            // ideographic space, no-break space
        {"\u2028x\u2009y\u205f", "x\u2009y"},  // separators inside stay
        {"\xc2\x85z", "z"},                    // NEL
        {"\xe3\x80", "\xe3\x80"},              // a cut-off sequence is not white space
        {"\xff ", "\xff"},
        {"\xe0\x80\xa0x\xe0\x80\xa0", "\xe0\x80\xa0x\xe0\x80\xa0"},  // overlong blank is no blank
        {"\xe0\x82\x85x", "\xe0\x82\x85x"},                          // overlong NEL
        {"\xc0\xa0x\xc0\x89", "\xc0\xa0x\xc0\x89"},                  // two-byte overlong forms
        {"证件照", "证件照"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Text, BlankMeansEmptyOrOnlySpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\u3000\n"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not white space
}

TEST(Text, ValidUtf8RefusesMalformedOverlongSurrogateAndTooHigh) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"证件照\u3000", true},
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xff", false},
        {"\x80", false},              // continuation without lead
        {"\xe8\xaf", false},          // cut off
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"a\xe8"
         "b",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Text, CountsCodePointsNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("自然美颜"), 4u);
    EXPECT_EQ(count_code_points("a\xf0\x9f\x98\x80"
                                "b"),
              3u);
}

}  // namespace
}  // namespace fotaro
