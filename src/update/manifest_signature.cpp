#include "update/manifest_signature.h"

#include "core/base64.h"
#include "update/update_errors.h"
#include "core/text.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace fotaro::update {
namespace {

constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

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
    bool verified = pkey && context &&
                    EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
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
