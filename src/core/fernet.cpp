#include "core/fernet.h"

#include "core/base64.h"
#include "core/clock.h"
#include "core/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace fotaro {
namespace {

constexpr unsigned char VERSION_BYTE = 0x80;
constexpr size_t HEADER_SIZE = 1 + 8 + 16;
constexpr size_t MAC_SIZE = 32;

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &length);
    return std::string(reinterpret_cast<char*>(mac), length);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS7 padding; returns nullopt-like empty flag on failure.
bool aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input, std::string& output) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return false;
    output.assign(input.size() + 16, '\0');
    int written = 0, final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) != 1) return false;
    output.resize(static_cast<size_t>(written + final_written));
    return true;
}

}  // namespace

Fernet::Fernet(std::string_view key) {
    auto raw = base64_decode(key, Base64Alphabet::URL_SAFE);
    if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    signing_key_ = raw->substr(0, 16);
    encryption_key_ = raw->substr(16);
}

std::string Fernet::generate_key() { return base64_encode(random::random_bytes(32), Base64Alphabet::URL_SAFE); }

std::string Fernet::encrypt(std::string_view plain) const {
    auto seconds = static_cast<std::uint64_t>(clock::now_seconds());
    return encrypt_at(plain, seconds, random::random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t timestamp, std::string_view iv) const {
    if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
    std::string ciphertext;
    if (!aes_cbc(true, encryption_key_, iv, plain, ciphertext)) throw std::runtime_error("AES encryption failed");
    std::string token(1, static_cast<char>(VERSION_BYTE));
    for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xFF);
    token += iv;
    token += ciphertext;
    token += hmac_sha256(signing_key_, token);
    return base64_encode(token, Base64Alphabet::URL_SAFE);
}

std::string Fernet::decrypt(std::string_view token) const {
    auto data = base64_decode(token, Base64Alphabet::URL_SAFE);
    if (!data || data->size() < HEADER_SIZE + MAC_SIZE || static_cast<unsigned char>((*data)[0]) != VERSION_BYTE)
        throw InvalidToken();
    std::string_view bytes(*data);
    std::string_view signed_part = bytes.substr(0, bytes.size() - MAC_SIZE);
    std::string expected = hmac_sha256(signing_key_, signed_part);
    if (CRYPTO_memcmp(expected.data(), bytes.data() + signed_part.size(), MAC_SIZE) != 0) throw InvalidToken();
    std::string_view ciphertext = signed_part.substr(HEADER_SIZE);
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) throw InvalidToken();
    std::string plain;
    if (!aes_cbc(false, encryption_key_, bytes.substr(9, 16), ciphertext, plain)) throw InvalidToken();
    return plain;
}

}  // namespace fotaro
