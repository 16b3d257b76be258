#pragma once
// Message digests as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace fotaro {

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace fotaro
