#include "core/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace fotaro {
namespace {

std::string hex_digest(std::string_view bytes, const EVP_MD* kind, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) != 1)
        throw std::runtime_error(std::string(name) + " digest failed");
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_digest(bytes, EVP_sha256(), "SHA-256"); }

std::string md5_hex(std::string_view bytes) { return hex_digest(bytes, EVP_md5(), "MD5"); }

}  // namespace fotaro
