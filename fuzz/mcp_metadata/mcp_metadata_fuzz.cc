// A sign-in server's metadata document and registration reply as the
// sign-in reads them: the bounded JSON reader, each endpoint member through
// the address checks, the scope choice, and the registration reader.
// Nothing may crash or throw, and an endpoint that passes is an https (or
// loopback http) address on the expected host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/auth.h"
#include "mcp/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::mcp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)auth::read_registration(text);
  auto doc = discovery::read_metadata(text);
  if (!doc) return 0;
  for (const char* member : {"authorization_endpoint", "token_endpoint", "registration_endpoint",
                             "revocation_endpoint", "issuer", "resource"}) {
    auto endpoint = metadata_endpoint(*doc, member, "a.example");
    if (endpoint && *endpoint) {
      auto again = require_expected_host(**endpoint, "a.example");
      if (!again || again->hostname() != "a.example") std::abort();
    }
  }
  (void)choose_scope(std::nullopt, *doc);
  return 0;
}
