// The small values the tabs' code keeps about a page and reads from the
// browser's replies: element references of the model's last snapshot, what
// a press in the pane leads to, the navigation a page asked for, and the
// texts quoted from a page into notes. Everything read here comes from the
// page or the browser: missing or mistyped members take their defaults and
// nothing throws. Pure functions and plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm::browser {

// The element references of one page: "e1", "e2", ... for backend node ids.
class RefTable {
 public:
  // The element's reference, given one when it has none.
  std::string ref_for(int64_t backend_node_id);
  // The element behind a reference the model wrote ("e3", " ref=e3 ").
  std::optional<int64_t> resolve(std::string_view text) const;
  // Forgets every reference; numbering starts again at e1.
  void reset();
  bool empty() const { return by_ref_.empty(); }

 private:
  std::unordered_map<std::string, int64_t> by_ref_;
  std::unordered_map<int64_t, std::string> by_node_;
  uint32_t next_ = 0;
};

// What activating an element leads to: a link's address, or a form's
// submission address (its query removed for GET) with its method.
struct Activation {
  enum class Kind { link, form };
  Kind kind = Kind::link;
  std::string url;
  bool get = false;
  bool operator==(const Activation&) const = default;
};
using ExpectedNavigation = Activation;

// Whether a navigation the page requested, to `url` for `reason`, is the
// one the activation leads to.
bool navigation_reason_matches(const Activation& expected, std::string_view url,
                               std::string_view reason);

// The main-frame navigation a page last asked for.
struct RequestedNavigation {
  std::string url;  // without its fragment
  std::string reason;
  bool operator==(const RequestedNavigation&) const = default;
};

// A main-frame document request the page started itself with a gesture.
struct PageNavigation {
  std::string request_id;
  std::string reason;
  bool operator==(const PageNavigation&) const = default;
};

// The text up to its first "#".
std::string url_without_fragment(std::string_view text);
// Whether a request start (its event's params) is the requested navigation.
bool matches_requested_navigation(const Json& params,
                                  const std::optional<RequestedNavigation>& requested);
// The history entry `delta` steps from the current one, when there is one.
std::optional<Json> parse_navigation_history(const Json& history, int64_t delta);

// The first 120 characters of a text as a JSON string literal.
std::string quote_clipped(std::string_view text);
// "t1 \"Title\", t2 \"Other\"".
std::string describe_tabs(const std::vector<std::pair<std::string, std::string>>& tabs);
// The site of an http or https address; none for any other text.
std::optional<std::string> site_of_url(std::string_view text);

// The lower-cased file name extensions a file input's accept text names;
// empty means no filter.
std::vector<std::string> file_chooser_extensions(std::string_view accept);
// A DOM node's attributes, names in ASCII lower case.
std::map<std::string, std::string> node_attributes(const Json& node);

namespace snapshot {
// Accessibility nodes by their text id; the later of two with one id wins.
// The index points into `nodes`, which must outlive it.
using NodeIndex = std::unordered_map<std::string_view, const Json*>;
NodeIndex index_nodes(const Json& nodes);
}  // namespace snapshot

// Standard base64 with its padding; none for anything else or for a text
// longer than `max_text`.
std::optional<std::string> decode_base64(std::string_view text, size_t max_text);

// The text with its ASCII letters lowered.
std::string lower_ascii(std::string_view text);

// A text cut to its first `max_chars` characters, always valid UTF-8.
std::string clip_chars(std::string_view text, size_t max_chars);

// A number of CSS pixels rounded (halves away from zero) into 0..2^32-1.
uint32_t clamp_pixels(double value);

}  // namespace qm::browser
