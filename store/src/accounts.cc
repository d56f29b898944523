/*
 * Converts lists of connected accounts to and from JSON text, reads the older single-account
 * Google form into the same type, and cleans labels. Both readers parse strictly first, then take
 * members through small helpers that throw `Refused` at the first problem; the reader catches it
 * and returns its sentence as the error. No state is kept between calls.
 */
#include "store/accounts.h"

#include "base/strict_json.h"
#include "store/event_json.h"
#include "unicode_text.h"

namespace qm::store {
namespace {

// Folds only A-Z, so "Ana@x" equals "ana@X", while bytes outside ASCII must match exactly. Folding
// never changes the length, which is why unequal sizes can be turned away first.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Internal to the readers: a function that calls the helpers below must catch it, as
// `read_accounts` and `read_legacy_google` do, or it escapes as an exception instead of an `Err`.
struct Refused {
  std::string message;
};
[[noreturn]] void refuse(std::string message) { throw Refused{std::move(message)}; }

std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) refuse(std::string("missing field `") + key + "`");
  if (!it->is_string()) refuse(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// A missing list reads as no scopes, but an explicit null is refused, unlike for `label`.
std::vector<std::string> scopes_member(const Json& o) {
  auto it = o.find("scopes");
  if (it == o.end()) return {};
  if (!it->is_array()) refuse("invalid type for `scopes`, expected a list");
  std::vector<std::string> out;
  for (const Json& s : *it) {
    if (!s.is_string()) refuse("invalid scope, expected a string");
    out.push_back(s.get<std::string>());
  }
  return out;
}

// An account stored without the member counts as enabled.
bool enabled_member(const Json& o) {
  auto it = o.find("enabled");
  if (it == o.end()) return true;
  if (!it->is_boolean()) refuse("invalid type for `enabled`, expected a boolean");
  return it->get<bool>();
}

ConnectedAccount read_account(const Json& o) {
  if (!o.is_object()) refuse("an account is not an object");
  ConnectedAccount a;
  a.provider = text_member(o, "provider");
  a.account_id = text_member(o, "account_id");
  a.email = text_member(o, "email");
  auto label = o.find("label");
  // Null and missing both mean no label; `accounts_json` writes null for an unset one, so its
  // output must stay readable here.
  if (label != o.end() && !label->is_null()) {
    if (!label->is_string()) refuse("invalid type for `label`, expected a string");
    a.label = label->get<std::string>();
  }
  a.scopes = scopes_member(o);
  a.connected_at = text_member(o, "connected_at");
  a.enabled = enabled_member(o);
  return a;
}

}  // namespace

// The provider must match exactly, case included; only the id ignores ASCII case.
bool ConnectedAccount::is(std::string_view p, std::string_view id) const {
  return provider == p && ascii_equal_ignoring_case(account_id, id);
}

std::string accounts_json(const std::vector<ConnectedAccount>& accounts) {
  std::string out = "[";
  for (size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    if (i) out += ',';
    out += "{\"provider\":";
    write_json_string(out, a.provider);
    out += ",\"account_id\":";
    write_json_string(out, a.account_id);
    out += ",\"email\":";
    write_json_string(out, a.email);
    out += ",\"label\":";
    if (a.label) {
      write_json_string(out, *a.label);
    } else {
      out += "null";
    }
    out += ",\"scopes\":[";
    for (size_t j = 0; j < a.scopes.size(); ++j) {
      if (j) out += ',';
      write_json_string(out, a.scopes[j]);
    }
    out += "],\"connected_at\":";
    write_json_string(out, a.connected_at);
    out += a.enabled ? ",\"enabled\":true}" : ",\"enabled\":false}";
  }
  return out + "]";
}

Result<std::vector<ConnectedAccount>, std::string> read_accounts(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed.ok()) return Err(std::move(parsed).error().message);
  try {
    if (!parsed->is_array()) refuse("the accounts are not a list");
    std::vector<ConnectedAccount> out;
    // One bad entry refuses the whole list, so a caller never receives a partial one.
    for (const Json& item : *parsed) out.push_back(read_account(item));
    return out;
  } catch (Refused& r) {
    return Err(std::move(r.message));
  }
}

Result<ConnectedAccount, std::string> read_legacy_google(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed.ok()) return Err(std::move(parsed).error().message);
  try {
    const Json& o = *parsed;
    if (!o.is_object()) refuse("the old Google row is not an object");
    ConnectedAccount a;
    a.provider = "google";
    a.email = text_member(o, "email");
    // The old row has no separate id, so the email serves as both, and `is("google", email)` finds
    // the account.
    a.account_id = a.email;
    a.connected_at = text_member(o, "connected_at");
    a.enabled = enabled_member(o);
    a.scopes = scopes_member(o);
    return a;
  } catch (Refused& r) {
    return Err(std::move(r.message));
  }
}

Result<std::optional<std::string>, std::string> normalize_label(std::string_view text) {
  std::string kept;
  for (const auto& c : unicode::chars(text)) {
    // Control characters are dropped, not replaced by a space: "a", tab, "b" becomes "ab".
    if (c.code <= 0x1F || (c.code >= 0x7F && c.code <= 0x9F)) continue;
    kept.append(text.substr(c.begin, c.end - c.begin));
  }
  // Trimming follows the removal so that spaces behind a control character go too: U+0001, space,
  // "Work" ends as "Work".
  std::string label(unicode::trim(kept));
  // The limit counts characters, not bytes, of the cleaned text, so removed characters don't use
  // it up.
  if (unicode::char_count(label) > 40)
    return Err(std::string("a label can be at most 40 characters"));
  // Nothing left after cleaning is a success that means no label, not an error.
  if (label.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(label));
}

}  // namespace qm::store
