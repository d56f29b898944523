// A Gmail message reply is outside input: whatever JSON arrives (read as
// the connector reads it, nesting bounded or pruned), the message reader, the
// attachment lookup and the thread summary finish without a crash or an
// exception, and what they give is valid UTF-8 wherever they decoded it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "base/unicode.h"
#include "connectors_google/gmail_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A thread reply read to a depth: what is left is within it, and a text
  // within it already is left as it was.
  const std::string pruned = qm::connectors::google::prune_deep_values(input, 8);
  if (qm::json_nesting_beyond(pruned, 8) && qm::parse_json_bounded(pruned, 64).ok()) std::abort();
  if (!qm::json_nesting_beyond(input, 8) && pruned != input) std::abort();
  auto parsed = qm::parse_json_bounded(input);
  if (!parsed.ok()) return 0;
  const auto message = qm::connectors::google::read_message(*parsed);
  // A plain body is decoded lossily, an HTML one reduced to text: both valid.
  if (!qm::unicode::is_valid(message.body)) std::abort();
  for (const char* id : {"0", "1", "1.2", ""})
    (void)qm::connectors::google::attachment_lookup(*parsed, id);
  const auto summary = qm::connectors::google::thread_summary({"t", "s"}, *parsed);
  if (summary.date.empty() || summary.from.empty() || summary.subject.empty()) std::abort();
  return 0;
}
