/*
 * Pure helpers, plus one small stateful table, that turn loosely typed browser records, URLs and
 * page text into checked values. The JSON readers test the type of what they read, and give an
 * empty result when a member is missing or of the wrong kind. RefTable is the exception to
 * statelessness: it hands out short refs for DOM nodes and turns them back into node ids until it
 * is reset. The two navigation matchers decide whether a navigation the browser reports is the one
 * that was expected, so they compare URLs with the fragment removed.
 */
#include "browser/page_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/url.h"
#include "browser/web_address.h"
#include "file-guard/answers.h"

namespace qm::browser {
namespace {

constexpr size_t kQuotedChars = 120;

// A missing member, a member that isn't a string and a parent that isn't an object all read as the
// empty string, so callers can't tell them apart from a member that is really empty.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

// Asking again for the same node gives the same ref. Both maps are written together so that each
// stays the inverse of the other: the first node gets e1, the next new one e2.
std::string RefTable::ref_for(int64_t backend_node_id) {
  const auto found = by_node_.find(backend_node_id);
  if (found != by_node_.end()) return found->second;
  ++next_;
  std::string ref = "e" + std::to_string(next_);
  by_ref_[ref] = backend_node_id;
  by_node_[backend_node_id] = ref;
  return ref;
}

// The prefix is stripped as often as it occurs, so "e3", " ref=e3 " and "ref=ref=e3" all find the
// same node. White space is trimmed only once, before the prefix goes.
std::optional<int64_t> RefTable::resolve(std::string_view text) const {
  text = unicode::trim_white_space(text);
  while (text.substr(0, 4) == "ref=") text.remove_prefix(4);
  const auto found = by_ref_.find(std::string(text));
  if (found == by_ref_.end()) return std::nullopt;
  return found->second;
}

// Numbering starts over at e1, so a ref kept from before a reset may name a different node
// afterwards.
void RefTable::reset() {
  by_ref_.clear();
  by_node_.clear();
  next_ = 0;
}

// expected.url has to be in the form href() gives, without a fragment, because only the reported
// URL is reduced before the comparison.
bool navigation_reason_matches(const Activation& expected, std::string_view url,
                               std::string_view reason) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  parsed->fragment.reset();
  if (expected.kind == Activation::Kind::link) {
    return reason == "anchorClick" && parsed->href() == expected.url;
  }
  if (reason != (expected.get ? "formSubmissionGet" : "formSubmissionPost")) return false;
  // Submitting a GET form puts its fields in the query, so the query can't be known beforehand:
  // "/find?q=tea" is compared as "/find". A POST form keeps its query, which must then match.
  if (expected.get) parsed->query.reset();
  return parsed->href() == expected.url;
}

std::string url_without_fragment(std::string_view text) {
  return std::string(text.substr(0, text.find('#')));
}

// Every condition must hold: a known reason, the same URL apart from the reported fragment, a user
// gesture and an initiator of type "other". requested->url is compared as it stands, so it must
// already lack a fragment.
bool matches_requested_navigation(const Json& params,
                                  const std::optional<RequestedNavigation>& requested) {
  if (!requested) return false;
  if (requested->reason != "formSubmissionPost" && requested->reason != "formSubmissionGet" &&
      requested->reason != "anchorClick")
    return false;
  if (!params.is_object()) return false;
  const auto request = params.find("request");
  const std::string url = request == params.end() ? std::string() : text_member(*request, "url");
  if (url_without_fragment(url) != requested->url) return false;
  const auto gesture = params.find("hasUserGesture");
  if (gesture == params.end() || !gesture->is_boolean() || !gesture->get<bool>()) return false;
  const auto initiator = params.find("initiator");
  return initiator != params.end() && text_member(*initiator, "type") == "other" &&
         initiator->find("type")->is_string();
}

// Gives the history entry delta steps from the current one: with currentIndex 3, a delta of -2
// gives entry 1 and a delta of 0 gives entry 3 itself. A step outside the list gives nullopt.
std::optional<Json> parse_navigation_history(const Json& history, int64_t delta) {
  if (!history.is_object()) return std::nullopt;
  const auto current = history.find("currentIndex");
  if (current == history.end() || !current->is_number_integer()) return std::nullopt;
  const int64_t index = current->get<int64_t>();
  if (index < 0) return std::nullopt;
  if (delta < 0 && -delta > index) return std::nullopt;
  // Tested before the addition, since signed overflow is undefined. With the check above, wanted
  // is never negative, which the unsigned cast below relies on.
  if (delta > 0 && index > std::numeric_limits<int64_t>::max() - delta) return std::nullopt;
  const int64_t wanted = index + delta;
  const auto entries = history.find("entries");
  if (entries == history.end() || !entries->is_array() ||
      static_cast<uint64_t>(wanted) >= entries->size())
    return std::nullopt;
  const Json& entry = (*entries)[static_cast<size_t>(wanted)];
  // A blank page at the very start of the history counts as no entry. The same URL at a later
  // index is returned like any other.
  if (wanted == 0 && entry.is_object() && text_member(entry, "url") == "about:blank" &&
      entry.find("url")->is_string())
    return std::nullopt;
  return entry;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The limit counts characters, not bytes. Invalid text is repaired first so that the count and the
// cut work on the same string, and the cut can't split a multibyte character.
std::string clip_chars(std::string_view text, size_t max_chars) {
  std::string valid = unicode::lossy(text);
  if (unicode::count_chars(valid) <= max_chars) return valid;
  return valid.substr(0, unicode::offset_of_char(valid, max_chars));
}

// Clipping comes before the JSON quoting, so the closing quote and the escapes stay whole. The
// result can therefore be longer than kQuotedChars.
std::string quote_clipped(std::string_view text) {
  return to_json_text(Json(clip_chars(text, kQuotedChars)));
}

// Two tabs read as: t1 "Home", t2 "Cart". An entry has at least a space and quotes, so testing out
// for emptiness places the commas correctly even when an id or title is empty.
std::string describe_tabs(const std::vector<std::pair<std::string, std::string>>& tabs) {
  std::string out;
  for (const auto& [id, title] : tabs) {
    if (!out.empty()) out += ", ";
    out += id + " " + quote_clipped(title);
  }
  return out;
}

std::optional<std::string> site_of_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return site_of_host(*parsed);
}

// Reduces an accept list to sorted extensions without dots or duplicates: ".PDF, image/jpeg" gives
// jpeg, jpg, pdf.
std::vector<std::string> file_chooser_extensions(std::string_view accept) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTypes = {
      {"image/*", {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tif", "tiff", "bmp"}},
      {"image/png", {"png"}},
      {"image/jpeg", {"jpg", "jpeg"}},
      {"text/plain", {"txt"}},
      {"text/csv", {"csv"}},
      {"application/pdf", {"pdf"}},
      {"application/msword", {"doc"}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
      {"application/vnd.ms-excel", {"xls"}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
      {"application/epub+zip", {"epub"}},
  };
  std::set<std::string> found;
  size_t start = 0;
  // Start may equal the size, which yields a last empty piece. After that piece, start is one past
  // the size and the loop ends.
  while (start <= accept.size()) {
    const size_t comma = std::min(accept.find(',', start), accept.size());
    const std::string piece =
        lower_ascii(unicode::trim_white_space(accept.substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece.size() > 1 && piece[0] == '.') {
      found.insert(piece.substr(1));
      continue;
    }
    const auto type = kTypes.find(piece);
    // One type that isn't in the table empties the whole result, since a partial list would leave
    // out files the field accepts. A lone "." ends up here too.
    if (type == kTypes.end()) return {};
    found.insert(type->second.begin(), type->second.end());
  }
  return {found.begin(), found.end()};
}

std::map<std::string, std::string> node_attributes(const Json& node) {
  std::map<std::string, std::string> out;
  if (!node.is_object()) return out;
  const auto attributes = node.find("attributes");
  if (attributes == node.end() || !attributes->is_array()) return out;
  // The array is flat, with names and values alternating, hence the step of two. A trailing name
  // without a value is ignored, and of names that differ only in ASCII case the last one wins.
  for (size_t i = 0; i + 1 < attributes->size(); i += 2) {
    const Json& name = (*attributes)[i];
    const Json& value = (*attributes)[i + 1];
    if (name.is_string() && value.is_string())
      out[lower_ascii(name.get<std::string>())] = value.get<std::string>();
  }
  return out;
}

namespace snapshot {
// The index holds pointers into nodes, so the array must outlive it and stay unmodified. If a
// nodeId occurs twice, the later node replaces the earlier one.
NodeIndex index_nodes(const Json& nodes) {
  NodeIndex out;
  if (!nodes.is_array()) return out;
  out.reserve(nodes.size());
  for (const Json& node : nodes) {
    if (!node.is_object()) continue;
    const auto id = node.find("nodeId");
    if (id == node.end() || !id->is_string()) continue;
    out[id->get_ref<const std::string&>()] = &node;
  }
  return out;
}
}  // namespace snapshot

std::optional<std::string> decode_base64(std::string_view text, size_t max_text) {
  // The limit applies to the encoded text and is checked before any decoding. Four characters
  // carry three bytes, so a limit of 4000 allows at most 3000 bytes of output.
  if (text.size() > max_text) return std::nullopt;
  return fileguard::decode_canonical_base64(text);
}

uint32_t clamp_pixels(double value) {
  if (!(value > 0)) return 0;  // negative, zero and NaN alike
  const double rounded = std::round(value);
  // Compared as a double before the cast, because converting a value outside the target's range is
  // undefined. Infinity ends here as well, while 1279.6 goes on to become 1280.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(rounded);
}

}  // namespace qm::browser
