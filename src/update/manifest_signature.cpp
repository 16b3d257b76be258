#include "update/manifest_signature.h"

#include "core/base64.h"
#include "core/text.h"
#include "update/update_errors.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace fotaro::update {
namespace {

constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

// The encodings of the eight points of small order (the identity, one point of
// order 2, two of order 4, four of order 8), canonical ones first, then the
// non-canonical encodings of the same points (y at or above the field prime,
// or the sign bit set on x = 0). With such a key one crafted signature verifies
// for every message, so these keys are refused outright.
constexpr const char* SMALL_ORDER_KEYS_HEX[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity, order 1
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "0100000000000000000000000000000000000000000000000000000000000080",  // identity, sign bit set
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // identity, y = p + 1, sign bit set
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 2, sign bit set
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 4, y = p
};

bool is_small_order_key(const Ed25519PublicKey& key) {
    auto hex_byte = [](const char* hex) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        return static_cast<unsigned char>(nibble(hex[0]) * 16 + nibble(hex[1]));
    };
    return std::any_of(std::begin(SMALL_ORDER_KEYS_HEX), std::end(SMALL_ORDER_KEYS_HEX), [&](const char* hex) {
        for (std::size_t i = 0; i < key.bytes.size(); ++i) {
            if (key.bytes[i] != hex_byte(hex + 2 * i)) return false;
        }
        return true;
    });
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // Pure Ed25519 hashes internally, so no digest is named.
    bool verified =
        pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Leave no stale error on this thread's OpenSSL queue for later callers.
    ERR_clear_error();
    return verified;
}

}  // namespace

Ed25519PublicKey load_public_key(std::string_view text) {
    // Strict: the standard alphabet and "=" padding only, so white space inside
    // the key text or a URL-safe variant is refused.
    std::optional<std::string> raw = base64_decode(trim_white_space(text));
    if (!raw) throw SignatureVerificationError("invalid public key: the text is not strict base64");
    Ed25519PublicKey key{};
    if (raw->size() != key.bytes.size()) {
        throw SignatureVerificationError("invalid public key: Ed25519 public keys must contain exactly 32 bytes");
    }
    std::copy(raw->begin(), raw->end(), key.bytes.begin());
    if (is_small_order_key(key)) {
        throw SignatureVerificationError("invalid public key: Ed25519 public keys must not be points of small order");
    }
    return key;
}

void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                               std::string_view public_key_text) {
    Ed25519PublicKey key = load_public_key(public_key_text);
    if (!ed25519_verify(key, manifest_bytes, signature_bytes)) {
        throw SignatureVerificationError("manifest signature verification failed");
    }
}

}  // namespace fotaro::update
