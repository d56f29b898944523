// What a browser (or anything else on this computer) sends the sign-in
// listener: the bytes are cut into reads by the first byte, fed to the
// request-line reader, and the line it gives is classified. Nothing may
// crash, the reader never holds more than its cap and one read, and a
// code or refusal is only ever given for the expected state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "connectors_common/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % kRedirectReadSize;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestLineReader reader;
  size_t fed = 0;
  while (!input.empty()) {
    const std::string_view read = input.substr(0, step);
    input.remove_prefix(read.size());
    fed += read.size();
    const auto result = reader.feed(read);
    if (result == RequestLineReader::Step::give_up) {
      if (fed <= kRedirectLineCap) std::abort();
      return 0;
    }
    if (result == RequestLineReader::Step::line) {
      const std::string& line = reader.line();
      if (line.find("\r\n") != std::string::npos) std::abort();
      const auto outcome = parse_redirect(line, "expected-state");
      if (!std::holds_alternative<RedirectOutcome::NotRedirect>(outcome.value) &&
          !std::holds_alternative<RedirectOutcome::StateMismatch>(outcome.value) &&
          redirect_query_value(line, "state") == std::nullopt) {
        std::abort();
      }
      (void)redirect_query_value(line, "iss");
      return 0;
    }
    if (fed > kRedirectLineCap + 2 * kRedirectReadSize) std::abort();
  }
  return 0;
}
