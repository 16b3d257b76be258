#pragma once
// All randomness comes from here: OpenSSL's generator, replaceable in tests.
#include <cstddef>
#include <functional>
#include <string>

namespace fotaro::random {

std::string random_bytes(std::size_t count);
// 2 * count lower-case hex digits of count random bytes.
std::string random_hex(std::size_t count);
// 32 lower-case hex digits of a random version-4 UUID.
std::string uuid_hex();

// Tests only: replace the byte source; an empty function restores the real one.
void set_random_source_for_tests(std::function<std::string(std::size_t)> source);

}  // namespace fotaro::random
