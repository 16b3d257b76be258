#pragma once
// Fernet tokens (version 0x80): big-endian timestamp, random IV, AES-128-CBC
// with PKCS7 padding and HMAC-SHA256, in URL-safe base64. Tokens interoperate
// with every other Fernet implementation.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fotaro {

class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("invalid Fernet token") {}
};

class Fernet {
public:
    // key: the 44-character URL-safe base64 text of 32 bytes; throws
    // std::invalid_argument when it is not one.
    explicit Fernet(std::string_view key);

    static std::string generate_key();

    std::string encrypt(std::string_view plain) const;
    // Fixed time and IV, for known-answer tests.
    std::string encrypt_at(std::string_view plain, std::uint64_t timestamp, std::string_view iv) const;
    // Throws InvalidToken when the token is malformed, forged or sealed with another key.
    std::string decrypt(std::string_view token) const;

private:
    std::string signing_key_;
    std::string encryption_key_;
};

}  // namespace fotaro
