/*
 * Keeps a conversation within a token budget, by shortening single texts and by clearing stored
 * tool results. The cost functions estimate what messages and tool specs take up, and
 * plan_clearing uses such estimates to choose results to clear without writing anything itself.
 * fit_to_context and refit_after_overflow read the session's events, ask for a plan and append it
 * to the sink as Compaction events, so the clearing becomes part of the log.
 */
#include "core/fitting.h"

#include <algorithm>

#include "core/changes.h"
#include "core/json_writer.h"
#include "core/projection.h"

namespace qm::core {
namespace {

constexpr uint64_t kCutTarget = 39936;
constexpr int kMaxCuts = 16;
constexpr uint64_t kImageCost = 2506;
constexpr uint64_t kImagesCosted = 20;

// text points into the searched value and holds only until that value is changed.
struct Longest {
  const std::string* text = nullptr;
  std::string pointer;
};

// Every string value (not keys) in document order; of equal byte lengths
// the last one wins.
void find_longest(const Json& value, std::string& pointer, Longest& best) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!best.text || s.size() >= best.text->size()) {
      best.text = &s;
      best.pointer = pointer;
    }
    return;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      size_t keep = pointer.size();
      pointer += "/" + std::to_string(i);
      find_longest(value[i], pointer, best);
      pointer.resize(keep);
    }
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t keep = pointer.size();
      // Escaping lets clip_tool_result resolve the pointer back to the same string.
      pointer += "/" + escape_pointer_token(it.key());
      find_longest(it.value(), pointer, best);
      pointer.resize(keep);
    }
  }
}

}  // namespace

std::string clip_long_message(std::string_view text) {
  if (estimate_tokens(text) <= kMessageTokenLimit) return std::string(text);
  constexpr uint64_t kKeepWeight = 120000;
  uint64_t weight = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII weighs 1, the lead byte of a longer UTF-8 character 3, and its continuation bytes
    // nothing. The limit thus admits 120000 ASCII characters or 40000 others, and a cut falls at
    // the start of a character, never inside one.
    uint64_t w = c < 0x80 ? 1 : c >= 0xC0 ? 3 : 0;
    if (w == 0) continue;
    if (weight + w > kKeepWeight) {
      cut = i;
      break;
    }
    weight += w;
  }
  size_t n = utf8_char_count(text.substr(cut));
  return std::string(text.substr(0, cut)) + "\n[\u2026 the last " + std::to_string(n) +
         " characters of this message were too long to pass on. The user can attach long text as a "
         "file "
         "instead.]";
}

// Shortens the longest string, measures the whole result again and repeats until it fits. After 16
// cuts, or when no string worth cutting is left, the content is replaced by an error and ok
// becomes false.
ToolOutput clip_tool_result(ToolOutput result) {
  int cuts = 0;
  while (true) {
    uint64_t d = estimate_value_tokens(result.content);
    if (d <= kResultTokenLimit) return result;
    bool give_up = cuts >= kMaxCuts;
    Longest longest;
    if (!give_up) {
      std::string pointer;
      find_longest(result.content, pointer, longest);
      give_up = longest.text == nullptr;
    }
    uint64_t t = 0;
    if (!give_up) {
      t = weight_to_tokens(json_string_weight(*longest.text));
      // When even the longest string is this small, the bulk lies in keys, numbers or many short
      // strings, and cutting it would gain little.
      give_up = t < 129;
    }
    if (give_up) {
      result.content =
          Json{{"error", "This result was too large to add to the conversation: about " +
                             std::to_string(d) + " tokens, where one result may add " +
                             std::to_string(kResultTokenLimit) +
                             ". Ask for less at a time: a page range, an offset, fewer rows, a "
                             "narrower search, or a subfolder."}};
      result.ok = false;
      return result;
    }
    // The string gives up the whole excess over the target. With d = 50000 the excess is 10064, so
    // a string of 30000 tokens keeps a budget of 19936; one smaller than the excess gets 0, and
    // the next round measures what remains. The subtraction relies on kResultTokenLimit being no
    // lower than kCutTarget, or it would wrap.
    uint64_t over = d - kCutTarget;
    uint64_t k = t > over ? t - over : 0;
    const std::string& s = *longest.text;
    size_t keep = json_budget_cut(s, k);
    size_t n = utf8_char_count(std::string_view(s).substr(keep));
    // The new text is built in full before the assignment below, because s refers to the very
    // string being replaced.
    std::string clipped =
        s.substr(0, keep) + "\n[\u2026 " + std::to_string(n) +
        " more characters were cut here: one tool result can add only so much to the "
        "conversation. Ask for a smaller part to see them.]";
    // An empty pointer means the content itself is the string.
    if (longest.pointer.empty())
      result.content = std::move(clipped);
    else
      result.content[Json::json_pointer(longest.pointer)] = std::move(clipped);
    ++cuts;
  }
}

uint64_t message_part_cost(const MessagePart& part, uint64_t& images_seen) {
  return std::visit(
      [&](const auto& p) -> uint64_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          return estimate_tokens(p.text) + 6;
        } else if constexpr (std::is_same_v<T, ReasoningPart>) {
          return estimate_value_tokens(p.payload) + 6;
        } else if constexpr (std::is_same_v<T, ToolCallPart>) {
          return estimate_tokens(p.name) + estimate_value_tokens(p.args) + 6;
        } else if constexpr (std::is_same_v<T, ToolResultPart>) {
          return estimate_value_tokens(p.content) + 14;
        } else {
          // The caller's counter runs across all messages, so the first 20 images of a request
          // cost the flat amount and later ones just their path and a small overhead.
          ++images_seen;
          return images_seen <= kImagesCosted ? kImageCost : estimate_tokens(p.path) + 46;
        }
      },
      part);
}

uint64_t messages_cost(const std::vector<Message>& messages) {
  uint64_t images = 0, total = 0;
  for (const auto& m : messages) {
    for (const auto& p : m.parts) total += message_part_cost(p, images);
  }
  return total;
}

uint64_t tool_specs_tokens(const std::vector<ToolSpec>& tools) {
  // The specs are serialized into a counter, so their weight is known without keeping the text.
  JsonWeightCounter counter;
  serialize_tool_specs(tools, counter);
  return weight_to_tokens(counter.weight());
}

uint64_t estimate_request_tokens(const ModelRequest& request) {
  return estimate_tokens(request.system) + tool_specs_tokens(request.tools) +
         messages_cost(request.messages);
}

std::vector<events::Compaction> plan_clearing(const std::vector<StoredEvent>& events,
                                              uint64_t fixed_tokens, uint64_t budget) {
  // A budget of 100000 starts clearing above 75000 and aims for 50000, which leaves room to grow
  // before the next clearing. Dividing first keeps the product from overflowing.
  const uint64_t trigger = budget / 4 * 3;
  const uint64_t target = budget / 2;
  uint64_t total = fixed_tokens + messages_cost(project_history(events));
  std::vector<events::Compaction> plan;
  if (total <= trigger) return plan;

  CompactionIndex index = compaction_index(events);
  // A tool result logged before the model's latest output counts as already seen by it; later ones
  // are unseen.
  int64_t last_reply = 0;
  for (const auto& se : events) {
    if (std::holds_alternative<events::AssistantText>(se.event) ||
        std::holds_alternative<events::AssistantThinking>(se.event) ||
        std::holds_alternative<events::AssistantReasoning>(se.event) ||
        std::holds_alternative<events::ToolCall>(se.event) ||
        std::holds_alternative<events::Usage>(se.event)) {
      last_reply = std::max(last_reply, se.seq);
    }
  }

  struct Candidate {
    int64_t seq;
    uint64_t cost;
    const Json* content;
  };
  std::vector<Candidate> earlier, unseen;
  for (const auto& se : events) {
    const auto* result = std::get_if<events::ToolResult>(&se.event);
    // Results that an earlier compaction covers are skipped, so they are not cleared twice.
    if (!result || covering_compaction(index, se.seq)) continue;
    uint64_t e = estimate_value_tokens(result->content);
    if (e <= 192) continue;
    (se.seq < last_reply ? earlier : unseen).push_back({se.seq, e + 8, &result->content});
  }
  // Larger results go first, then the oldest: costs 300, 900 and 600 at seq 3, 5 and 8 are taken
  // in the order 5, 8, 3.
  std::stable_sort(earlier.begin(), earlier.end(), [](const Candidate& a, const Candidate& b) {
    bool big_a = a.cost >= 500, big_b = b.cost >= 500;
    if (big_a != big_b) return big_a;
    return a.seq < b.seq;
  });
  // Clearing unseen results loses data the model has not used, so the costliest go first to keep
  // their number low.
  std::stable_sort(unseen.begin(), unseen.end(), [](const Candidate& a, const Candidate& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.seq < b.seq;
  });

  auto clear = [&](const Candidate& c, std::string_view summary) {
    std::string text(summary);
    uint64_t after = estimate_value_tokens(cleared_result_content(*c.content, text)) + 8;
    // The summary left behind has a cost too, and both subtractions stop at 0 because unsigned
    // values would wrap.
    uint64_t saving = c.cost > after ? c.cost - after : 0;
    total = total > saving ? total - saving : 0;
    plan.push_back(events::Compaction{c.seq, c.seq, std::move(text)});
  };
  for (const auto& c : earlier) {
    if (total <= target) break;
    clear(c, kClearedSeenSummary);
  }
  for (const auto& c : unseen) {
    // Unseen results are cleared only down to the trigger, not to the lower target.
    if (total <= trigger) break;
    clear(c, kClearedUnseenSummary);
  }
  // The plan was filled in order of preference; it is returned in log order.
  std::sort(plan.begin(), plan.end(), [](const events::Compaction& a, const events::Compaction& b) {
    return a.from < b.from;
  });
  return plan;
}

namespace {

// Stops at the first failure; entries appended before it are not taken back.
Result<void, SinkError> append_plan(const Uuid& session, EventSink& sink,
                                    std::vector<events::Compaction> plan) {
  for (auto& c : plan) {
    auto r = sink.append(session, std::move(c));
    if (!r.ok()) return Err(std::move(r).error());
  }
  return {};
}

}  // namespace

Result<std::vector<StoredEvent>, SinkError> fit_to_context(const Uuid& session, EventSink& sink,
                                                           uint64_t fixed_tokens, uint64_t budget) {
  auto events = sink.events_from(session, 0);
  if (!events.ok()) return Err(std::move(events).error());
  auto plan = plan_clearing(*events, fixed_tokens, budget);
  if (plan.empty()) return std::move(events).value();
  QM_TRY_VOID(append_plan(session, sink, std::move(plan)));
  // The log is read again so that the returned events include the compactions just appended.
  return sink.events_from(session, 0);
}

Result<bool, SinkError> refit_after_overflow(const Uuid& session, EventSink& sink,
                                             uint64_t fixed_tokens, uint64_t& budget,
                                             uint64_t request_size) {
  // The caller's budget is lowered for good, even if a later step fails. A request of 90000 under
  // a budget of 120000 gives 60000, so clearing now starts above 45000.
  budget = std::min(request_size, budget) / 3 * 2;
  auto events = sink.events_from(session, 0);
  if (!events.ok()) return Err(std::move(events).error());
  auto plan = plan_clearing(*events, fixed_tokens, budget);
  // False means no result was left to clear or the estimate was already under the trigger, so the
  // history is unchanged.
  bool cleared = !plan.empty();
  QM_TRY_VOID(append_plan(session, sink, std::move(plan)));
  return cleared;
}

}  // namespace qm::core
