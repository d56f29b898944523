// A reply body of the account service as every strict record reader takes
// it. Nothing may crash, and whatever a reader accepts, the writer writes
// into a text that reads back and writes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/records.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto read = qm::account::read_record<T>(text);
  if (!read.ok()) return;
  const std::string written = qm::account::record_json(*read);
  auto again = qm::account::read_record<T>(written);
  if (!again.ok() || qm::account::record_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Me>(text);
  round_trip<MembersView>(text);
  round_trip<Member>(text);
  round_trip<Invite>(text);
  (void)read_record<BillingUrl>(text);
  (void)read_record<NoContent>(text);
  return 0;
}
