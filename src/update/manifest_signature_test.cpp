#include "update/manifest_signature.h"

#include "core/base64.h"
#include "support/expect_error.h"
#include "update/canonical_json.h"
#include "update/update_errors.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace fotaro::update {
namespace {

using testing::error_message;

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string verification_error(std::string_view message, std::string_view signature, std::string_view key_text) {
    return error_message<SignatureVerificationError>([&] { verify_manifest_signature(message, signature, key_text); });
}

// A key pair made with OpenSSL for one test.
class SigningKey {
public:
    explicit SigningKey(const std::string& seed = {}) {
        if (seed.empty()) {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
                EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
            EVP_PKEY* generated = nullptr;
            EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
            EXPECT_EQ(EVP_PKEY_keygen(context.get(), &generated), 1);
            key_.reset(generated);
        } else {
            key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                    reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
        }
    }

    std::string public_key_text() const {
        unsigned char raw[32];
        size_t length = sizeof raw;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &length), 1);
        return base64_encode(std::string_view(reinterpret_cast<const char*>(raw), length));
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
        std::string signature(64, '\0');
        size_t length = signature.size();
        EXPECT_EQ(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()),
                  1);
        signature.resize(length);
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// RFC 8032, section 7.1, TEST 1 to TEST 3.
struct Rfc8032Vector {
    const char* name;
    const char* secret_key;
    const char* public_key;
    const char* message;
    const char* signature;
};
const Rfc8032Vector RFC8032_VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(ManifestSignature, VerifiesRfc8032Vectors) {
    for (const auto& vector : RFC8032_VECTORS) {
        std::string key_text = base64_encode(from_hex(vector.public_key));
        std::string message = from_hex(vector.message);
        std::string signature = from_hex(vector.signature);
        EXPECT_NO_THROW(verify_manifest_signature(message, signature, key_text)) << vector.name;
        // The published secret key yields the same public key and signature.
        SigningKey signer(from_hex(vector.secret_key));
        EXPECT_EQ(signer.public_key_text(), key_text) << vector.name;
        EXPECT_EQ(signer.sign(message), signature) << vector.name;

        std::string flipped = signature;
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        EXPECT_EQ(verification_error(message, flipped, key_text), "manifest signature verification failed")
            << vector.name;
        EXPECT_EQ(verification_error(message + "x", signature, key_text), "manifest signature verification failed")
            << vector.name;
    }
}

TEST(ManifestSignature, SignaturesMadeWithOpenSslVerifyOnlyWithTheirKeyAndBytes) {
    SigningKey key;
    SigningKey other;
    std::string manifest = R"({"schema_version":1,"version":"3.18"})";
    std::string signature = key.sign(manifest);
    EXPECT_NO_THROW(verify_manifest_signature(manifest, signature, key.public_key_text()));
    EXPECT_NO_THROW(verify_manifest_signature(manifest, signature, "\n  " + key.public_key_text() + " \r\n"));
    EXPECT_EQ(verification_error(manifest, signature, other.public_key_text()),
              "manifest signature verification failed");
    EXPECT_EQ(verification_error(manifest + "\n", signature, key.public_key_text()),
              "manifest signature verification failed");
    EXPECT_EQ(verification_error(manifest, signature.substr(0, 63), key.public_key_text()),
              "manifest signature verification failed");
    EXPECT_EQ(verification_error(manifest, signature + '\0', key.public_key_text()),
              "manifest signature verification failed");
    EXPECT_EQ(verification_error(manifest, "", key.public_key_text()), "manifest signature verification failed");
    // A signature file holding base64 or hex text instead of the raw bytes.
    EXPECT_EQ(verification_error(manifest, base64_encode(signature), key.public_key_text()),
              "manifest signature verification failed");
}

TEST(ManifestSignature, StaticManifestsAreSignedOverCanonicalBytes) {
    SigningKey key;
    std::string published =
        "{\n  \"version\": \"3.18\",\n  \"notes\": \"新功能\",\n  \"big\": 123456789012345678901\n}";
    std::string canonical = canonical_manifest_bytes(decode_manifest_json(published));
    ASSERT_EQ(canonical, "{\"big\":123456789012345678901,\"notes\":\"新功能\",\"version\":\"3.18\"}");
    std::string signature = key.sign(canonical);
    std::string reformatted = R"({"version":"3.18","big":123456789012345678901,"notes":"\u65b0\u529f\u80fd"})";
    EXPECT_NO_THROW(verify_manifest_signature(canonical_manifest_bytes(decode_manifest_json(reformatted)), signature,
                                              key.public_key_text()));
    EXPECT_EQ(verification_error(published, signature, key.public_key_text()),
              "manifest signature verification failed");
}

TEST(ManifestSignature, PublicKeyTextMustBeStrictBase64OfThirtyTwoBytes) {
    SigningKey key;
    std::string text = key.public_key_text();
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(load_public_key(" \t" + text + "\n").bytes, load_public_key(text).bytes);

    const std::string not_base64 = "invalid public key: the text is not strict base64";
    const std::string wrong_length = "invalid public key: Ed25519 public keys must contain exactly 32 bytes";
    const std::pair<std::string, std::string> cases[] = {
        {text.substr(0, 20) + "\n" + text.substr(20), not_base64},  // line break inside
        {text.substr(0, 20) + " " + text.substr(20), not_base64},
        {text.substr(0, 43), not_base64},  // padding missing
        {"!" + text.substr(1), not_base64},
        {"", wrong_length},
        {"   ", wrong_length},
        {base64_encode(std::string(31, 'k')), wrong_length},
        {base64_encode(std::string(33, 'k')), wrong_length},
        {base64_encode(std::string(64, 'k')), wrong_length},
    };
    for (const auto& [candidate, message] : cases) {
        EXPECT_EQ(error_message<SignatureVerificationError>([&] { load_public_key(candidate); }), message) << candidate;
        // Key errors pass through verification unchanged.
        EXPECT_EQ(verification_error("m", std::string(64, 's'), candidate), message) << candidate;
    }
    // The URL-safe alphabet is not the key's alphabet.
    std::string url_safe = base64_encode(std::string(32, '\xfb'), Base64Alphabet::URL_SAFE);
    ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
    EXPECT_EQ(error_message<SignatureVerificationError>([&] { load_public_key(url_safe); }), not_base64);
}

TEST(ManifestSignature, RefusesKeysThatArePointsOfSmallOrder) {
    const std::string small_order = "invalid public key: Ed25519 public keys must not be points of small order";
    // R = identity and S = 0 satisfy the verification equation for every message
    // under the identity key.
    const std::string forged = from_hex("01" + std::string(62, '0')) + std::string(32, '\0');
    const char* keys[] = {
        // canonical encodings of the eight points
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        // non-canonical encodings of the same points
        "0100000000000000000000000000000000000000000000000000000000000080",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char* hex : keys) {
        const std::string key_text = base64_encode(from_hex(hex));
        EXPECT_EQ(error_message<SignatureVerificationError>([&] { load_public_key(key_text); }), small_order) << hex;
        EXPECT_EQ(verification_error("any manifest", forged, key_text), small_order) << hex;
    }
    // Keys one bit away from a small-order point are ordinary keys.
    EXPECT_NO_THROW(load_public_key(base64_encode(from_hex("02" + std::string(62, '0')))));
}

TEST(ManifestSignature, ErrorsBelongToTheUpdateFamily) {
    try {
        verify_manifest_signature("m", "s", "");
        FAIL() << "no error";
    } catch (const UpdateManifestError& error) {
        EXPECT_NE(dynamic_cast<const InvalidValue*>(&error), nullptr);
        EXPECT_NE(dynamic_cast<const SignatureVerificationError*>(&error), nullptr);
    }
}

}  // namespace
}  // namespace fotaro::update
