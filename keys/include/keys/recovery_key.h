// The recovery key: the install key written out for the user to keep, as
// "QM1" and 14 hyphen-led groups of 4 Crockford base32 symbols (73
// characters) carrying the 32 key bytes and a 3-byte SHA-256 checksum. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/secret_bytes.h"

namespace qm::keys {

enum class RecoveryKeyError { kFormat, kTypo, kNewer };

std::string_view recovery_key_error_message(RecoveryKeyError error);

SecretText recovery_key_encode(const InstallKey& key);
// Accepts lower case, white space or no separators, and O, I, L for 0, 1, 1.
Result<InstallKey, RecoveryKeyError> recovery_key_decode(std::string_view text);

}  // namespace qm::keys
