// What an Outlook write reads: a recipient text as the model wrote it, a
// saved draft as Outlook answered it, a `$batch` reply of one
// attachment's four lookups, and a thread's listing as organising reads
// it. Nothing may crash or throw; a recipient always has a text address;
// a draft passes only with exactly the approved addresses and no Bcc; an
// attachment is described only when Graph called it a file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "connectors_microsoft/outlook_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::microsoft;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const qm::Json recipient = recipient_json(input);
  if (!recipient["emailAddress"]["address"].is_string()) std::abort();
  if (recipient["emailAddress"].contains("name") &&
      recipient["emailAddress"]["name"].get<std::string>().empty())
    std::abort();
  const std::vector<std::string> texts = {std::string(input), "a@b.example"};
  if (approved_addresses(texts).size() != 2) std::abort();

  auto value = qm::parse_json_bounded(input);
  if (!value.ok()) return 0;
  const ApprovedMessage approved{{"a@b.example"}, {}, "s", "b"};
  if (check_saved_draft(*value, approved).ok()) {
    if (recipient_addresses((*value)["toRecipients"]) != std::vector<std::string>{"a@b.example"})
      std::abort();
    if (!recipient_addresses((*value)["bccRecipients"]).empty()) std::abort();
  }

  const BatchReplies replies = collect_batch_answers(*value);
  std::vector<BatchOutcome> outcomes;
  for (uint64_t id = 0; id < 4; ++id) {
    auto found = replies.find(id);
    outcomes.push_back(
        found == replies.end()
            ? BatchOutcome::failure(BatchOutcome::Kind::failed, MicrosoftError(kBatchUnanswered))
            : batch_result(found->second.status, found->second.body));
  }
  if (attachment_info_from_outcomes(outcomes).ok()) {
    const qm::Json& attachment = outcomes[1].body;
    if (!attachment.is_object() || attachment.value("@odata.type", "") != kFileAttachmentType)
      std::abort();
  }

  ChangeSet changes;
  changes.add = {"Urgent"};
  changes.remove = {"blue"};
  changes.destination = "dest";
  changes.source = "inbox";
  std::vector<qm::Json> messages;
  if (value->is_array())
    for (const auto& m : *value) messages.push_back(m);
  if (auto planned = thread_changes(changes, messages); planned.ok()) {
    if (planned->updates.size() > messages.size() || planned->moves.size() > messages.size())
      std::abort();
  }
  (void)destination_segments(input);
  return 0;
}
