/*
 * Cuts a byte stream into messages ended by a zero byte, sorts each message into a reply, an event
 * or a dropped one, and builds the text of outgoing commands. MessageSplitter carries an
 * unfinished message from one feed to the next and keeps just the head of an oversized one, from
 * which skipped_reply_id can still tell whose reply it was. The readers first find the bounds of
 * the top-level members and only then parse the members they need, so a large result or parameter
 * object can be handed on as text. After a shallow read, an event's parameters wait for
 * read_params.
 */
#include "browser/cdp_message.h"

#include <algorithm>
#include <map>

#include "base/strict_json.h"

namespace qm::browser::cdp {
namespace {

// Replies of the browser name their error in a small object; a longer or
// stranger one is cut to this before it reaches a sentence.
constexpr size_t kMaxErrorText = 300;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, size_t& i) {
  while (i < text.size() && is_space(text[i])) ++i;
}

// Past the string that starts at `i` (a quote); false when it never ends.
bool skip_string(std::string_view text, size_t& i) {
  // Starts one past the opening quote and leaves i one past the closing one, so the caller can cut
  // out the string with both quotes.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character too, so the inner quote in "a\"b" does not end the
      // string.
      ++i;
    } else if (text[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Past one value, without looking inside containers beyond matching their
// brackets: no depth bound applies, and no stack of the machine's own.
bool skip_value(std::string_view text, size_t& i) {
  if (i >= text.size()) return false;
  const char first = text[i];
  if (first == '"') return skip_string(text, i);
  // A number, true, false or null runs up to the next comma, closing bracket or space: in 12,"b"
  // the scalar is 12 and i stops at the comma.
  if (first != '{' && first != '[') {
    const size_t start = i;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_space(text[i]))
      ++i;
    // A scalar must read as one on its own.
    return i > start && parse_strict_json(text.substr(start, i - start), 1).ok();
  }
  // Holds the brackets still owed, innermost last: for {"a":[1]} it grows to } and then }] and is
  // empty again at the final brace. What stands between the brackets is not checked here; that is
  // left to whoever parses the value.
  std::string closers;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are passed over whole, since a bracket inside one must not count.
    if (c == '"') {
      if (!skip_string(text, i)) return false;
      continue;
    }
    if (c == '{') closers.push_back('}');
    if (c == '[') closers.push_back(']');
    if (c == '}' || c == ']') {
      // A closer that is not the one owed, as in [1}, ends the scan as a failure.
      if (closers.empty() || closers.back() != c) return false;
      closers.pop_back();
      if (closers.empty()) {
        ++i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

// The members of the top-level object as their texts; none when the text is
// not one object with members named once each.
std::optional<std::map<std::string, std::string_view>> top_level_members(std::string_view text) {
  // The values are views into the text given, so that text must outlive the map.
  std::map<std::string, std::string_view> members;
  size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip_space(text, i);
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    while (true) {
      skip_space(text, i);
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const size_t key_start = i;
      if (!skip_string(text, i)) return std::nullopt;
      // The name is decoded before it is stored, so one written with escapes meets the same lookup
      // and the same duplicate check as its plain spelling.
      const auto key = parse_strict_json(text.substr(key_start, i - key_start), 1);
      if (!key.ok() || !key->is_string()) return std::nullopt;
      skip_space(text, i);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_space(text, i);
      const size_t value_start = i;
      if (!skip_value(text, i)) return std::nullopt;
      // A name seen before makes emplace fail and the whole message is refused, rather than one of
      // the two values being picked.
      if (!members.emplace(key->get<std::string>(), text.substr(value_start, i - value_start))
               .second)
        return std::nullopt;
      skip_space(text, i);
      // After a comma the loop asks for a quote again, so {"a":1,} is refused.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space(text, i);
  // Anything but spaces after the closing brace refuses the message.
  if (i != text.size()) return std::nullopt;
  return members;
}

std::string clipped(std::string text) {
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

// Prefers the object's non-empty message text; an error of any other shape is shown as its whole
// JSON text, so the result still says something.
std::string describe_browser_error(const Json& error) {
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string() && !message->get<std::string>().empty())
      return clipped(message->get<std::string>());
  }
  return clipped(to_json_text(error));
}

}  // namespace

// Bytes may arrive cut anywhere: one call can finish several messages, or none, and what is left
// over stays in partial_ for the next call.
void MessageSplitter::feed(std::string_view bytes, std::vector<Piece>& out) {
  while (!bytes.empty()) {
    const size_t nul = bytes.find('\0');
    std::string_view body = bytes.substr(0, nul == std::string_view::npos ? bytes.size() : nul);
    if (!skipping_ && !limit_known_ && limit_of_) {
      // The head first: it names the call a reply answers, and so its limit.
      const size_t head = std::min(body.size(), kSkippedHeadBytes - partial_.size());
      partial_.append(body.substr(0, head));
      body.remove_prefix(head);
      // The limit is asked for once per message, when the head is full. A message that ends sooner
      // never gets a limit of its own, and limit_of_ can lower max_bytes_ but not raise it.
      if (partial_.size() == kSkippedHeadBytes) {
        limit_ = std::min(max_bytes_, limit_of_(partial_));
        limit_known_ = true;
      }
    }
    // Checked before the append, so partial_ does not grow past the limit first; a message of
    // exactly limit_ bytes still passes.
    if (!skipping_ && partial_.size() + body.size() > limit_) {
      // Only the head is kept; the rest goes by as it comes.
      skipping_ = true;
      if (partial_.size() < kSkippedHeadBytes)
        partial_.append(body.substr(0, std::min(body.size(), kSkippedHeadBytes - partial_.size())));
      partial_.resize(std::min(partial_.size(), kSkippedHeadBytes));
      // Gives back the memory the long message had taken, as the rest of it may be slow to arrive.
      partial_.shrink_to_fit();
    } else if (!skipping_) {
      partial_.append(body);
    }
    if (nul == std::string_view::npos) break;
    out.push_back({std::move(partial_), skipping_});
    // A moved-from string has no promised content, so it is emptied before the next message starts
    // in it.
    partial_.clear();
    skipping_ = false;
    limit_ = max_bytes_;
    limit_known_ = false;
    bytes.remove_prefix(nul + 1);
  }
}

// Finds the id only when it is the first member, as the head may hold nothing beyond it. From
// {"id":12, it reads 12; from a head that stops right after 12 it reads nothing.
std::optional<uint64_t> skipped_reply_id(std::string_view head) {
  size_t i = 0;
  skip_space(head, i);
  if (i >= head.size() || head[i] != '{') return std::nullopt;
  ++i;
  skip_space(head, i);
  constexpr std::string_view kId = "\"id\"";
  // Near the end substr returns fewer characters, which then simply do not match.
  if (head.substr(i, kId.size()) != kId) return std::nullopt;
  i += kId.size();
  skip_space(head, i);
  if (i >= head.size() || head[i] != ':') return std::nullopt;
  ++i;
  skip_space(head, i);
  const size_t start = i;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9') ++i;
  // The number must end inside the head, or it may be longer than it shows.
  if (i == start || i >= head.size() || (head[i] != ',' && !is_space(head[i]))) return std::nullopt;
  const auto id = parse_strict_json(head.substr(start, i - start), 1);
  if (!id.ok() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<uint64_t>();
}

namespace {

std::optional<uint32_t> escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    // For d83d the value goes 13, 216, 3459, 55357, which is 0xD83D.
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Rewrites surrogate escapes that have no partner so that the strict parser can take the text.
// Each replacement is as long as the escape it stands for, so the result has the size of the
// input. Only escapes inside strings are looked at.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const auto next = escaped_unit(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        // A high half directly followed by a low half is a proper pair, and its twelve characters
        // stay as they are.
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit))
      out += "\\ufffd";
    else
      out.append(text.substr(i, 6));
    i += 6;
  }
  return out;
}

namespace {

Incoming read_message_in(std::string_view original, bool (*wants_text)(void*, uint64_t),
                         void* context, bool shallow) {
  // Most messages carry no surrogate escape at all and are read as they came.
  std::string cleaned;
  std::string_view text = original;
  if (original.find("\\ud") != std::string_view::npos ||
      original.find("\\uD") != std::string_view::npos) {
    cleaned = replace_lone_surrogates(original);
    text = cleaned;
  }
  // The views point into the original or into cleaned, so whatever leaves this function as text is
  // copied into a string of its own.
  const auto members = top_level_members(text);
  if (!members) return Dropped{"the message is not a JSON object"};
  const auto member = [&](const char* name) -> std::optional<std::string_view> {
    const auto found = members->find(name);
    if (found == members->end()) return std::nullopt;
    return found->second;
  };
  // An id makes the message a reply, even if it has a method as well. Once the id is read, later
  // trouble is put into the reply instead of dropping it, so it stays tied to its call.
  if (const auto id_text = member("id")) {
    const auto id = parse_strict_json(*id_text, 1);
    if (!id.ok() || !id->is_number_unsigned())
      return Dropped{"the message's id is not an unsigned integer"};
    Reply reply;
    reply.id = id->get<uint64_t>();
    // An error wins over a result when both are there.
    if (const auto error_text = member("error")) {
      auto error = parse_strict_json(*error_text);
      if (error.ok())
        reply.browser_error = describe_browser_error(*error);
      else
        reply.reading_error = error.error().message;
      return reply;
    }
    const auto result_text = member("result");
    if (!result_text) {
      reply.reading_error = "the reply has no result";
      return reply;
    }
    // With shallow set, wants_text is not called at all.
    if (shallow || wants_text(context, reply.id)) {
      reply.result_text = std::string(*result_text);
      return reply;
    }
    auto result = parse_strict_json(*result_text);
    if (result.ok())
      reply.result = std::move(*result);
    else
      reply.reading_error = result.error().message;
    return reply;
  }
  const auto method_text = member("method");
  if (!method_text) return Dropped{"the message has neither an id nor a method"};
  const auto method = parse_strict_json(*method_text, 1);
  if (!method.ok() || !method->is_string()) return Dropped{"the event's method is not text"};
  Event event;
  event.method = method->get<std::string>();
  if (const auto session_text = member("sessionId")) {
    const auto session = parse_strict_json(*session_text, 1);
    if (!session.ok() || !session->is_string()) return Dropped{"the event's session is not text"};
    event.session = session->get<std::string>();
  }
  // Left as text here, to be parsed by read_params; whether it is sound JSON shows only then.
  if (const auto params_text = member("params"); params_text && shallow) {
    event.params_text = std::string(*params_text);
  } else if (params_text) {
    auto params = parse_strict_json(*params_text);
    if (!params.ok())
      return Dropped{"the event's parameters could not be read: " + params.error().message};
    event.params = std::move(*params);
  } else {
    event.params = Json::object();
  }
  return event;
}

}  // namespace

Incoming read_message_with(std::string_view text, bool (*wants_text)(void*, uint64_t),
                           void* context) {
  return read_message_in(text, wants_text, context, false);
}

// The callback only fills the parameter, since shallow reading decides before it would be asked;
// that is why a null context will do.
Incoming read_message_shallow(std::string_view text) {
  return read_message_in(
      text, [](void*, uint64_t) { return true; }, nullptr, true);
}

// Returns true at once when no text is waiting. The first call uses up the text whatever comes of
// it, so its answer is the one to act on.
bool read_params(Event& event, std::string* why) {
  if (!event.params_text) return true;
  auto params = parse_strict_json(*event.params_text);
  event.params_text.reset();
  if (!params.ok()) {
    if (why) *why = params.error().message;
    return false;
  }
  event.params = std::move(*params);
  return true;
}

// Null params are sent as an empty object, and sessionId is left out altogether when there is no
// session.
std::string encode_command(uint64_t id, std::string_view method, const Json& params,
                           const std::optional<std::string>& session) {
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params.is_null() ? Json::object() : params;
  if (session) message["sessionId"] = *session;
  return to_json_text(message);
}

}  // namespace qm::browser::cdp
