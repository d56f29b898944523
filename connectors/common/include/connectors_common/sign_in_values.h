// The random values of a browser sign-in and the PKCE challenge (S256):
// base64url without padding, from the system's random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::connectors {

// base64url (RFC 4648, section 5) without padding.
std::string base64url(std::span<const uint8_t> bytes);
// 16 random bytes: 22 characters.
std::string oauth_state();
// 32 random bytes: 43 characters.
std::string pkce_verifier();
// SHA-256 of the verifier's bytes, base64url: 43 characters.
std::string pkce_challenge(std::string_view verifier);
// The scopes of a granted or requested scope text, split at white space,
// empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view scope);

}  // namespace qm::connectors
