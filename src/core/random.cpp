#include "core/random.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>
#include <string_view>

namespace fotaro::random {
namespace {
std::mutex source_mutex;
std::function<std::string(std::size_t)> test_source;

std::string hex_of(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

}  // namespace

std::string random_bytes(std::size_t count) {
    {
        std::lock_guard lock(source_mutex);
        if (test_source) return test_source(count);
    }
    std::string bytes(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("random generator failed");
    return bytes;
}

std::string random_hex(std::size_t count) { return hex_of(random_bytes(count)); }

std::string uuid_hex() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return hex_of(bytes);
}

void set_random_source_for_tests(std::function<std::string(std::size_t)> source) {
    std::lock_guard lock(source_mutex);
    test_source = std::move(source);
}

}  // namespace fotaro::random
