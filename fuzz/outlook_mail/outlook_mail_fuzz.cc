// What Microsoft Graph sends an Outlook search and thread read, and what
// comes back as a page token: the bytes are read as a page token, as a
// next link, and as JSON: a `$batch` reply read by id with each item's
// outcome, a conversation's listing pages, and a search page grouped and
// summarised. Nothing may crash or throw; a token handed out from a link
// is always taken back, a thread never holds more than 250 messages, and a
// batch outcome is only ever kept under an id the reply names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "connectors_microsoft/outlook_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::microsoft;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const qm::mail::Zone& zone = *qm::mail::find_zone("Europe/Berlin").value();

  if (auto position = decode_page_token(input); position.ok()) {
    (void)search_query({}, "", 10, *position);
  }
  if (auto token = next_page_token_from_link(input)) {
    if (token->size() > 1 + 2 * kMaxSkipToken) std::abort();
    if (!decode_page_token(*token).ok()) std::abort();
  }

  auto value = qm::parse_json_bounded(input);
  if (!value.ok()) return 0;
  const BatchReplies replies = collect_batch_answers(*value);
  if (!replies.empty() && !(value->is_object() && value->contains("responses"))) std::abort();
  for (const auto& [id, reply] : replies) {
    const BatchOutcome outcome = batch_result(reply.status, reply.body);
    if (outcome.ok() != (reply.status >= 200 && reply.status <= 299)) std::abort();
    if (batch_wait_seconds(reply.retry_after) > kBatchWaitMax) std::abort();
  }

  ThreadPages pages;
  for (int i = 0; i < 6; ++i) pages.add(*value);
  qm::mail::ListingCompleteness completeness;
  const auto messages = pages.finish(completeness);
  if (messages.size() > kThreadCap) std::abort();
  for (const auto& message : messages) (void)thread_message(message, &*value, zone);
  if (!messages.empty()) (void)reply_context_from_message(messages.back());

  qm::mail::SearchCriteria criteria;
  criteria.unread = true;
  std::vector<qm::Json> page;
  if (value->is_object() && value->contains("value") && (*value)["value"].is_array())
    page.assign((*value)["value"].begin(), (*value)["value"].end());
  drop_special_folder_messages(page, {"junk"});
  for (const auto& message : page) (void)matches_flags(criteria, message);
  const auto groups = group_by_conversation(page);
  if (thread_listing_requests(groups).size() != groups.size()) std::abort();
  for (const auto& group : groups) {
    const auto summary = summarise_thread(group, &*value, zone);
    if (summary.message_count == 0) std::abort();
  }
  return 0;
}
