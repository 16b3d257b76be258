#include "update/white_space.h"

#include <gtest/gtest.h>

namespace fotaro::update {
namespace {

TEST(WhiteSpace, TrimsAsciiAndUnicodeSpaceAtBothEndsOnly) {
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
        {"\xc0\xa0x\xc0\x89", "\xc0\xa0x\xc0\x89"},                      // two-byte overlong forms
        {"证件照", "证件照"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(WhiteSpace, BlankMeansEmptyOrOnlySpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\u3000\n"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not white space
}

}  // namespace
}  // namespace fotaro::update
