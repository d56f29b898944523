// What the fakes of OAuth providers share: their own S256 and base64url (so
// that a fault in the client's is not mirrored), a form's value, and the
// error reply of a token endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fake_http/fake_http.h"

namespace qm::testing {

// base64url without padding.
std::string fake_base64url(std::string_view bytes);
// base64url of the SHA-256 of the verifier.
std::string fake_s256(const std::string& verifier);
// The first value of that key, or null.
const std::string* form_value(const url::FormPairs& pairs, const std::string& key);
// A 302 to `location`: where a consent page sends the browser.
FakeReply redirect_reply(std::string location);
// The HTML error page a token endpoint's front end answers, once, when
// `status` is set (and then cleared).
std::optional<FakeReply> take_html_error(std::optional<int>& status);
// A token carrying `marker` for tests to look for, numbered `serial`,
// filled up with "x" to `length`.
std::string marked_token(const char* marker, const char* kind, uint64_t serial, size_t length);
// {"error": ..., "error_description": ...} with the status.
FakeReply oauth_refusal(int status, const std::string& error, const std::string& description);

}  // namespace qm::testing
