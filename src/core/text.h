#pragma once
// Text as users type it: UTF-8, with white space that may be Unicode (a
// Chinese input method types U+3000).
#include <cstddef>
#include <string_view>

namespace fotaro {

// The text without leading and trailing white space: the ASCII blanks and
// controls \t \n \v \f \r, the separators U+001C..U+001F, and the Unicode space
// and line/paragraph separator characters (U+0085, U+00A0, U+2000..U+200A,
// U+3000, ...). Bytes that are not valid UTF-8 count as ordinary characters.
std::string_view trim_unicode_white_space(std::string_view text);

// The number of characters: every byte that does not continue a UTF-8
// sequence starts one.
std::size_t count_code_points(std::string_view text);

}  // namespace fotaro
