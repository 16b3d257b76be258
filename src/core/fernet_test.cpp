#include "core/fernet.h"

#include "core/base64.h"
#include "core/clock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace fotaro {
namespace {

// The published Fernet known-answer vector.
const char* const KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const char* const TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
const std::uint64_t TIME = 499162800;  // 1985-10-26T01:20:00-07:00

std::string counting_iv() {
    std::string iv;
    for (char i = 0; i < 16; ++i) iv += i;
    return iv;
}

TEST(Fernet, KnownAnswerVector) {
    Fernet fernet(KEY);
    EXPECT_EQ(fernet.encrypt_at("hello", TIME, counting_iv()), TOKEN);
    EXPECT_EQ(fernet.decrypt(TOKEN), "hello");
}

TEST(Fernet, RoundTripIsRandomised) {
    Fernet fernet(Fernet::generate_key());
    std::string first = fernet.encrypt("rh-key-ÄÖ-密钥");
    std::string second = fernet.encrypt("rh-key-ÄÖ-密钥");
    EXPECT_NE(first, second);
    EXPECT_EQ(fernet.decrypt(first), "rh-key-ÄÖ-密钥");
    EXPECT_EQ(fernet.decrypt(second), "rh-key-ÄÖ-密钥");
    EXPECT_EQ(fernet.decrypt(fernet.encrypt("")), "");
}

TEST(Fernet, TimestampIsBigEndianSecondsOfTheClock) {
    std::string token;
    {
        clock::ScopedClock clock_override([] { return clock::TimePoint(std::chrono::seconds(0x0102030405LL)); });
        token = Fernet(KEY).encrypt("x");
    }
    std::string raw = *base64_decode(token, Base64Alphabet::URL_SAFE);
    EXPECT_EQ(raw.substr(0, 9), std::string("\x80\x00\x00\x00\x01\x02\x03\x04\x05", 9));
}

std::string reencode_with(std::string_view token, const std::function<void(std::string&)>& change) {
    std::string raw = *base64_decode(token, Base64Alphabet::URL_SAFE);
    change(raw);
    return base64_encode(raw, Base64Alphabet::URL_SAFE);
}

TEST(Fernet, RefusesBadTokens) {
    Fernet fernet(KEY);
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"wrong key", Fernet(Fernet::generate_key()).encrypt_at("hello", TIME, counting_iv())},
        {"tampered ciphertext byte", reencode_with(TOKEN, [](std::string& raw) { raw[30] ^= 1; })},
        {"tampered version byte", reencode_with(TOKEN, [](std::string& raw) { raw[0] = '\x81'; })},
        {"tampered mac", reencode_with(TOKEN, [](std::string& raw) { raw.back() ^= 1; })},
        {"truncated", std::string(TOKEN).substr(0, 40)},
        {"bad base64", std::string(TOKEN).replace(5, 1, "*")},
        {"standard alphabet",
         "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ/eEwCGM4BLLF/5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA=="},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_THROW(fernet.decrypt(c.token), InvalidToken) << c.name;
}

TEST(Fernet, RefusesBadPaddingUnderAValidMac) {
    // Encrypt a block whose last byte is 0 with a raw AES step, so the MAC is
    // right but PKCS7 unpadding must fail.
    Fernet fernet(KEY);
    std::string token = fernet.encrypt_at(std::string(16, 'a'), TIME, counting_iv());
    std::string raw = *base64_decode(token, Base64Alphabet::URL_SAFE);
    // Dropping the last ciphertext block leaves 'a'*16 as the final block: 'a' is not valid padding.
    raw.erase(raw.size() - 32 - 16, 16);
    std::string key_raw = *base64_decode(KEY, Base64Alphabet::URL_SAFE);
    unsigned char mac[32];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), key_raw.data(), 16, reinterpret_cast<const unsigned char*>(raw.data()), raw.size() - 32, mac,
         &mac_length);
    raw.replace(raw.size() - 32, 32, reinterpret_cast<char*>(mac), 32);
    EXPECT_THROW(fernet.decrypt(base64_encode(raw, Base64Alphabet::URL_SAFE)), InvalidToken);
}

TEST(Fernet, RefusesMalformedKeys) {
    for (const char* key :
         {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="})
        EXPECT_THROW(Fernet{key}, std::invalid_argument) << key;
}

}  // namespace
}  // namespace fotaro
