#pragma once
// UTF-8 text as users type it.
//
// White space is what people see as blank: the ASCII blanks and controls
// \t \n \v \f \r, the separators U+001C..U+001F, and the Unicode space and
// line/paragraph separator characters (U+0085, U+00A0, U+2000..U+200A, U+3000, ...).
#include <cstddef>
#include <string_view>

namespace fotaro {

// The text without leading and trailing white space. Bytes that are not valid
// UTF-8 count as ordinary characters.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The number of characters (code points) of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace fotaro
