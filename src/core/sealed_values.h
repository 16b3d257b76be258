#pragma once
// Values kept encrypted in config.json, sealed with the key in secret.key.
// The key is read (or created, mode 0600) on first use and kept for the life
// of the process; whoever holds the file can read the sealed values. White
// space around the key text in the file is ignored.
//
// A secret.key that holds no key (empty, damaged, too long) opens nothing, like
// a key from elsewhere: the first sealing replaces it by a new key, since what
// it sealed could not be read anyway. A secret.key that cannot be read or
// replaced (a folder, a device, no permission) opens nothing and seals nothing.
// Until a usable key is loaded every use looks at the file again, so a file
// put right takes effect without a restart. Thread-safe.
#include "core/fernet.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace fotaro {

// The sealing key cannot be had: what() is the message the user sees (Chinese,
// naming the file), reason() the English cause for the log.
class SealingKeyUnavailable : public std::runtime_error {
public:
    SealingKeyUnavailable(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// Throws SealingKeyUnavailable when no key can be read, created or put in the
// place of a damaged one.
std::string encrypt_value(std::string_view text);
// Throws InvalidToken for a malformed, forged or foreign token, and when no
// usable key can be had.
std::string decrypt_value(std::string_view token);

// Tests only: forget the loaded key, as a new process would.
void forget_fernet_for_tests();

}  // namespace fotaro
