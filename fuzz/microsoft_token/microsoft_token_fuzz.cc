// What Microsoft's token endpoint and Graph send a sign-in: the bytes are
// read as a token reply with its id_token, as an id_token, and as a
// profile for the account's id and address. Nothing may crash or throw,
// and an account id is only ever made of a tenant id and an object id,
// lower-cased.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors_microsoft/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::microsoft;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qm::connectors::read_token_reply(input, true);
  (void)qm::connectors::read_token_refusal(input);
  (void)description_first_line(input);
  (void)aadsts_message(input.substr(0, input.size() / 2), input);
  auto claims = microsoft_id_claims(input);
  const qm::Json profile = qm::Json::parse(input, nullptr, false);
  const IdClaims some = claims.ok() ? *claims : IdClaims{"u", "O", "T"};
  auto key = account_key(some, profile.is_discarded() ? qm::Json() : profile);
  if (key.ok()) {
    if (key->find('.') == std::string::npos) std::abort();
    for (char c : *key)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  (void)account_address(some, profile.is_discarded() ? qm::Json() : profile);
  return 0;
}
