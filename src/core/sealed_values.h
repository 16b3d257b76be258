#pragma once
// Values kept encrypted in config.json, sealed with the key in secret.key.
// The key is read (or created, mode 0600) on first use and kept for the life
// of the process; whoever holds the file can read the sealed values. White
// space around the key text in the file is ignored.
#include <string>
#include <string_view>

#include "core/fernet.h"

namespace fotaro {

const Fernet& get_fernet();
std::string encrypt_value(std::string_view text);
// Throws InvalidToken for a malformed, forged or foreign token.
std::string decrypt_value(std::string_view token);

// Tests only: forget the loaded key, as a new process would.
void forget_fernet_for_tests();

}  // namespace fotaro
