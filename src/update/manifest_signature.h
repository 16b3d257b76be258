#pragma once
// Detached Ed25519 signatures of update manifests (RFC 8032, pure Ed25519).
// The public key ships as the standard base64 text of its 32 raw bytes.
#include <array>
#include <string_view>

namespace fotaro::update {

struct Ed25519PublicKey {
    std::array<unsigned char, 32> bytes;
};

// Trims white space around the text and decodes strict base64; refuses the
// encodings of the small-order points, under which one signature fits every
// message. Throws SignatureVerificationError "invalid public key: ...".
Ed25519PublicKey load_public_key(std::string_view text);

// Checks the raw 64-byte signature over the manifest bytes exactly as given.
// Throws SignatureVerificationError: key errors as load_public_key, any other
// failure "manifest signature verification failed".
void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_bytes,
                               std::string_view public_key_text);

}  // namespace fotaro::update
