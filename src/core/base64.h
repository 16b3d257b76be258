#pragma once
// Base64 in the standard and the URL-safe alphabet, with padding.
#include <optional>
#include <string>
#include <string_view>

namespace fotaro {

enum class Base64Alphabet { STANDARD, URL_SAFE };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::STANDARD);

// Strict decoding: only alphabet characters, length a multiple of four, '='
// only as the last one or two characters, unused bits zero. No white space.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::STANDARD);

}  // namespace fotaro
