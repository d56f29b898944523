// Graph's `$batch`: chunks of 20 sent strictly one after another, each
// answered by id in whatever order Graph writes its items, and a second
// pass for the busy answers after a wait on the connector's timer.
#include <algorithm>

#include "base/url.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "mail/text.h"

namespace qm::connectors::microsoft {

// The id of each item is its position in the full request list, not in the chunk. The first item
// of the second chunk has id "20", and an item sent again keeps its id, so an answer leads
// straight back to its outcome slot. Positions must lie within `requests`.
Json batch_request_json(const std::vector<BatchRequest>& requests,
                        const std::vector<size_t>& positions) {
  Json items = Json::array();
  for (size_t position : positions) {
    const BatchRequest& request = requests[position];
    // Set on each item, as the headers of the outer POST do not stand in for those of the requests
    // inside it.
    Json headers = {{"Prefer", kMailPrefer}};
    Json item = {
        {"id", std::to_string(position)}, {"method", request.method}, {"url", request.url}};
    if (request.body) {
      headers["Content-Type"] = "application/json";
      item["body"] = *request.body;
    }
    item["headers"] = std::move(headers);
    items.push_back(std::move(item));
  }
  // The double braces make an object with one member; with single braces the library would build a
  // two-element array.
  return Json{{"requests", std::move(items)}};
}

// A reply of the wrong shape gives an empty map and no error, so graph_batch marks each pending
// request as unanswered.
BatchReplies collect_batch_answers(const Json& reply) {
  BatchReplies replies;
  if (!reply.is_object()) return replies;
  auto responses = reply.find("responses");
  if (responses == reply.end() || !responses->is_array()) return replies;
  for (const Json& item : *responses) batch_item(replies, item);
  return replies;
}

// Keeps 404 apart from other failures, because special_folder_id reads it as "no such folder".
// Without an error object the text falls back to "unknown: " after the status.
BatchOutcome batch_result(uint16_t status, const Json& body) {
  if (status >= 200 && status <= 299) return BatchOutcome::answer(body);
  std::string code = "unknown";
  std::string message;
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      auto c = error->find("code");
      if (c != error->end() && c->is_string()) code = c->get<std::string>();
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  MicrosoftError error("Microsoft Graph returned " + std::to_string(status) + ": " +
                       mail::truncate_chars(code + ": " + message, kGraphErrorChars));
  return BatchOutcome::failure(
      status == 404 ? BatchOutcome::Kind::not_found : BatchOutcome::Kind::failed, std::move(error));
}

uint64_t batch_wait_seconds(uint64_t longest_retry_after) {
  // Zero, the value when no usable Retry-After came, is raised to the minimum, and a very long one
  // is held to the maximum.
  return std::min(kBatchWaitMax, std::max(kBatchWaitMin, longest_retry_after));
}

std::string relative_url(std::string_view path, const QueryPairs& pairs) {
  // The path must not have a query of its own: unlike with_query, this puts a "?" before the pairs
  // regardless.
  if (pairs.empty()) return std::string(path);
  return std::string(path) + "?" + url::form_encode(url::FormPairs(pairs.begin(), pairs.end()));
}

// Outcome i belongs to request i. One failed request inside the batch only marks its own outcome,
// but a failed POST or a stop ends the call with an error and drops the outcomes of earlier chunks
// too.
Result<std::vector<BatchOutcome>, MicrosoftError> MicrosoftConnector::graph_batch(
    const store::ConnectedAccount& account, const std::vector<BatchRequest>& requests,
    const CancellationToken& stop) const {
  std::vector<BatchOutcome> outcomes(requests.size());
  // With chunks of 20, 45 requests go out as positions 0 to 19, 20 to 39 and 40 to 44. The next
  // chunk waits until this one has had its second pass.
  for (size_t start = 0; start < requests.size(); start += kBatchChunk) {
    std::vector<size_t> pending;
    for (size_t i = start; i < std::min(requests.size(), start + kBatchChunk); ++i)
      pending.push_back(i);
    for (int pass = 0; pass < 2 && !pending.empty(); ++pass) {
      auto reply = graph_request(account, router::HttpMethod::post, "/$batch", {},
                                 batch_request_json(requests, pending), stop);
      if (!reply.ok()) return Err(std::move(reply).error());
      const BatchReplies answers = collect_batch_answers(*reply);
      uint64_t wait = kBatchWaitMin;
      std::vector<size_t> held;
      for (size_t position : pending) {
        auto found = answers.find(position);
        if (found == answers.end()) {
          outcomes[position] =
              BatchOutcome::failure(BatchOutcome::Kind::failed, MicrosoftError(kBatchUnanswered));
          // An unanswered item is final and is not put into the second pass.
          continue;
        }
        const BatchReply& item = found->second;
        // Only the first pass holds busy items back. In the second, a 429 or 503 goes to
        // batch_result and becomes a failure, so each slot is filled by the end.
        if (pass == 0 && (item.status == 429 || item.status == 503)) {
          held.push_back(position);
          // One wait serves all held items, so it follows the longest delay asked for: 5 and 12
          // seconds give 12, before batch_wait_seconds applies its bounds.
          wait = std::max(wait, item.retry_after);
          continue;
        }
        outcomes[position] = batch_result(item.status, item.body);
      }
      if (held.empty()) break;
      mail::pause_on(timer_, std::chrono::seconds(batch_wait_seconds(wait)), stop);
      // A stop during the wait must be caught here, or the second pass would still be started.
      if (stop.cancelled()) return Err(MicrosoftError("the request was stopped"));
      pending = std::move(held);
    }
  }
  return outcomes;
}

}  // namespace qm::connectors::microsoft
