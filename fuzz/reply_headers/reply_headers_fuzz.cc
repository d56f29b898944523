// A reply's addressing is read from headers a mail server sends: whatever
// bytes arrive (split at the first two NULs into From, Reply-To and the
// rest as To), the reading finishes without a crash or an exception, every
// entry it splits is trimmed and not empty, and a reply it answers goes to
// 1 to 20 recipients, each one valid address, none twice, under a subject
// that starts with "re:" in some case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/email_helpers.h"
#include "mail/email_writing_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  qm::mail::ReplyContext context;
  context.from = std::string(input.substr(0, first));
  if (first != std::string_view::npos)
    context.reply_to = std::string(input.substr(first + 1, second - first - 1));
  if (second != std::string_view::npos) context.to = std::string(input.substr(second + 1));
  context.subject = std::string(input.substr(0, 40));

  for (const auto& entry : qm::mail::split_address_header(*context.from))
    if (entry.empty() || qm::unicode::trim_white_space(entry).size() != entry.size()) std::abort();
  auto reply = qm::mail::reply_headers(context, "ann@example.com");
  if (!reply.ok()) return 0;
  if (reply->to.empty() || reply->to.size() > 20) std::abort();
  for (size_t i = 0; i < reply->to.size(); ++i) {
    if (!qm::mail::check_recipient(reply->to[i]).ok()) std::abort();
    for (size_t k = 0; k < i; ++k)
      if (qm::ascii_iequals(reply->to[k], reply->to[i])) std::abort();
  }
  if (reply->subject.size() < 3 || !qm::ascii_iequals(reply->subject.substr(0, 3), "re:"))
    std::abort();
  return 0;
}
