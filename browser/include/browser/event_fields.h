// What a subscriber reads of the browser's events. A page can make the
// browser send events of megabytes (every address it fetches, every text it
// shows) as fast as it likes, and every chat's events pass one reader: so
// an event whose method no subscriber handles is skipped unread, named by
// the head of its message, and one that is handled is read only for the
// members its handler uses, each held to a cap, without parsing the rest.
// Nothing here trusts the browser: a text that is not JSON gives no event,
// and no read goes past the text's end. Plain values and pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::browser::cdp {

enum class Keep : uint8_t {
  // A string of at most `max_bytes` (after its escapes are read); a longer
  // one, or a member of another type, reads as null.
  text,
  // A string cut to its first `max_bytes` on a character's edge.
  excerpt,
  // true when the member is there, whatever it holds.
  presence,
  // A number, boolean, null or string of at most `max_bytes` as it is;
  // anything else reads as null.
  scalar,
};

// One member an event's handler reads: a dotted path into its parameters.
struct FieldRule {
  std::string_view path;
  Keep keep = Keep::text;
  size_t max_bytes = 256;
};

struct MethodRule {
  std::string_view method;
  std::vector<FieldRule> fields;
  // Lossy events only keep a record up to date that a later event or a
  // time-out also settles (a request's start and end): past its queue's
  // first bound such an event is dropped, where the others still go in.
  bool lossy = false;
};

// The events one kind of subscriber handles, by method.
class EventFilter {
 public:
  explicit EventFilter(std::vector<MethodRule> rules);
  const MethodRule* find(std::string_view method) const;

 private:
  std::vector<MethodRule> rules_;  // by method
};

// The events a tab's session (and its frames' sessions) handles, and those
// of the browser itself.
const EventFilter& page_events();
const EventFilter& browser_events();

// The fields `rule` names of the parameters' text, as an object holding
// only them, with `kept_bytes` (when given) set to about what they hold;
// none when the text is not an object. A member named twice keeps its
// first value.
std::optional<Json> pick_fields(std::string_view params, const MethodRule& rule,
                                size_t* kept_bytes = nullptr);

// The method named by the first bytes of an event's message, as the
// browser writes it ({"method":"...",...}); none for a reply, or when the
// name does not end within `head`.
std::optional<std::string> event_method_of_head(std::string_view head);

// An event's message cut into its parts without reading the parameters.
struct EventParts {
  std::string method;
  std::string session;      // "" for the browser itself
  std::string_view params;  // "" when the message has none
};
// None when the text is not one object with a text method, or it has an id.
std::optional<EventParts> split_event(std::string_view text);

// Past the JSON value at `i` without reading it: strings, objects and
// arrays by their quotes and brackets alone. False (and `i` anywhere up to
// the end) when the text ends first or its brackets do not match.
bool skip_json_value(std::string_view text, size_t& i);

}  // namespace qm::browser::cdp
