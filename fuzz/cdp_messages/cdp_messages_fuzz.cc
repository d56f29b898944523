// The browser pipe's splitter and message reader over arbitrary bytes: they
// must never crash, never hold more than the cap, and a reply read as text
// must keep exactly what the reply held. An event's parts are pieces of its
// text, and the fields a filter keeps of it are valid JSON text each within
// its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/cdp_message.h"
#include "browser/event_fields.h"

namespace {

const qm::browser::cdp::MethodRule kEveryKind{"",
                                              {{"a", qm::browser::cdp::Keep::text, 16},
                                               {"b", qm::browser::cdp::Keep::excerpt, 5},
                                               {"c", qm::browser::cdp::Keep::presence, 0},
                                               {"d", qm::browser::cdp::Keep::scalar, 32},
                                               {"e.f.g", qm::browser::cdp::Keep::text, 64}}};

void read_fields(std::string_view params, const qm::browser::cdp::MethodRule& rule) {
  size_t kept = 0;
  const auto picked = qm::browser::cdp::pick_fields(params, rule, &kept);
  if (!picked) return;
  if (!picked->is_object() || kept > params.size()) std::abort();
  // Throws, and so ends the run, on text that is not UTF-8.
  (void)picked->dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr size_t kCap = 4096;
  qm::browser::cdp::MessageSplitter splitter(kCap);
  std::vector<qm::browser::cdp::Piece> pieces;
  // Fed in uneven pieces, as a pipe delivers them.
  for (size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 3 % 17 + 1) {
    splitter.feed(input.substr(at, piece), pieces);
    if (splitter.partial_size() > kCap) std::abort();
  }
  for (const auto& [message, skipped] : pieces) {
    if (message.size() > kCap) std::abort();
    if (skipped) {
      if (message.size() > qm::browser::cdp::kSkippedHeadBytes) std::abort();
      (void)qm::browser::cdp::skipped_reply_id(message);
      continue;
    }
    (void)qm::browser::cdp::event_method_of_head(
        std::string_view(message).substr(0, qm::browser::cdp::kSkippedHeadBytes));
    if (const auto parts = qm::browser::cdp::split_event(message)) {
      if (message.find(parts->params) == std::string::npos) std::abort();
      read_fields(parts->params, kEveryKind);
      for (const auto* filter :
           {&qm::browser::cdp::page_events(), &qm::browser::cdp::browser_events()})
        if (const auto* rule = filter->find(parts->method)) read_fields(parts->params, *rule);
    }
    read_fields(message, kEveryKind);
    for (bool as_text : {false, true}) {
      const auto incoming =
          qm::browser::cdp::read_message(message, [&](uint64_t) { return as_text; });
      if (const auto* reply = std::get_if<qm::browser::cdp::Reply>(&incoming)) {
        const int outcomes = reply->result.has_value() + reply->result_text.has_value() +
                             reply->browser_error.has_value() + reply->reading_error.has_value();
        if (outcomes != 1) std::abort();
        if (reply->result_text && message.find(*reply->result_text) == std::string::npos)
          std::abort();
      }
    }
  }
  return 0;
}
