// What the fakes of OAuth providers share: their own S256 and base64url (so
// that a fault in the client's is not mirrored), a form's value, the check
// of an authorization request's pairs, the codes a consent page issues and
// their redemption, and the error reply of a token endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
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
// The 400 a consent page answers when the request's query is not exactly
// the pairs `keys`, in that order (`count` says how many, in words).
std::optional<FakeReply> refuse_unlike_pairs(const FakeRequest& request,
                                             std::span<const char* const> keys, const char* count);

// The first of `queue`, taken from it, or `otherwise` when it is empty:
// what a test queued for the next sign-ins.
template <class T>
T take_next(std::vector<T>& queue, T otherwise) {
  if (queue.empty()) return otherwise;
  T next = std::move(queue.front());
  queue.erase(queue.begin());
  return next;
}

// "code-<serial>-<random>".
std::string issued_code_text(uint64_t serial);

// The codes a consent page issued, each kept with the PKCE challenge and
// the redirect address it came with and whom it was issued for; a code is
// redeemed once, only with that address and a verifier of that challenge.
// Not locked: its owner holds its own lock.
template <class Who>
class IssuedCodes {
 public:
  // Why a redemption was refused: the code (unknown, used, another
  // address) or the verifier (missing, or not the challenge's).
  enum class Refusal { code, verifier };

  std::string issue(uint64_t serial, std::string challenge, std::string redirect_uri, Who who) {
    std::string code = issued_code_text(serial);
    codes_[code] = Issued{std::move(challenge), std::move(redirect_uri), std::move(who), false};
    return code;
  }
  // Whom the code was issued for, the code then used up.
  Result<Who, Refusal> redeem(const std::string* code, const std::string* verifier,
                              const std::string* redirect_uri) {
    auto it = code ? codes_.find(*code) : codes_.end();
    if (it == codes_.end() || it->second.used || !redirect_uri ||
        *redirect_uri != it->second.redirect_uri)
      return Err(Refusal::code);
    if (!verifier || fake_s256(*verifier) != it->second.challenge) return Err(Refusal::verifier);
    it->second.used = true;
    return it->second.who;
  }

 private:
  struct Issued {
    std::string challenge;
    std::string redirect_uri;
    Who who;
    bool used = false;
  };
  std::map<std::string, Issued> codes_;
};

}  // namespace qm::testing
