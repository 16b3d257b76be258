#include "core/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace fotaro {
namespace {

constexpr std::size_t FILE_BLOCK = 1 << 20;

std::string hex_text(const unsigned char* digest, unsigned int length) {
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

std::string hex_digest(std::string_view bytes, const EVP_MD* kind, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) != 1)
        throw std::runtime_error(std::string(name) + " digest failed");
    return hex_text(digest, length);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex_digest(bytes, EVP_sha256(), "SHA-256"); }

std::string md5_hex(std::string_view bytes) { return hex_digest(bytes, EVP_md5(), "MD5"); }

std::string sha256_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // Left uninitialised: every byte hashed was first filled by read().
    const auto block = std::make_unique_for_overwrite<char[]>(FILE_BLOCK);
    int read_error = 0;
    while (ok) {
        const ssize_t count = ::read(fd, block.get(), FILE_BLOCK);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            read_error = count < 0 ? errno : 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), block.get(), static_cast<std::size_t>(count)) == 1;
    }
    ::close(fd);
    if (read_error != 0) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(read_error));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return hex_text(digest, length);
}

}  // namespace fotaro
