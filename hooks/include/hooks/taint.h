// Outside-content taint. A chat is tainted once content the user did not
// type has entered it (mail, calendar, web and browser pages, a connected
// app's reply, project files, image attachments, untrusted skills, tainted
// memory); from then on tools that write or send data out wait for the
// user's approval. A chat's taint is derived from its event log, scanned
// incrementally and cached per session for the life of the process. Flags
// are set at a reading tool's call, not at its result, and never cleared.
// All functions are safe from any thread: the cache is one map behind one
// lock, held only while a state is copied out or stored back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/hook.h"

namespace qm::hooks {

struct TaintState {
  std::set<std::string> known_urls;                      // from earlier web results, normalised
  std::map<std::string, std::string> pending_web_calls;  // call id -> web tool, result unseen
  std::set<std::string> created_dashboards;
  std::map<std::string, std::string> pending_dashboards;  // call id -> dashboard name
  int64_t last_seq = 0;                                   // the last event taken into account
  bool external_content = false;  // mail, calendar, browser or connected-app content
  bool untyped_content = false;   // any content the user did not type
  bool operator==(const TaintState&) const = default;
};

// Session id to the state of its last scan.
class TaintCache {
 public:
  // The process-wide cache.
  static TaintCache& global();

  std::optional<TaintState> get(const Uuid& session) const;
  void put(const Uuid& session, TaintState state);

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, TaintState> states_;
};

// Brings the session's state up to date from its log, stopping before the
// tool_call whose id is the input's call id (when given). When the log cannot
// be read: the cached state with both flags set, and the cache untouched.
TaintState taint_scan(core::EventSink& log, const core::HookContext& input,
                      TaintCache& cache = TaintCache::global());

// Whether either flag is set as of the given call.
bool taint_scan_result(core::EventSink& log, const Uuid& session,
                       const std::optional<std::string>& call_id,
                       TaintCache& cache = TaintCache::global());

// The addresses the page reader may follow: none when untainted, the empty
// set once outside content from mail, calendar, browser or apps came in,
// otherwise the addresses of earlier web results.
std::optional<std::set<std::string>> taint_scan_fetch(core::EventSink& log, const Uuid& session,
                                                      const std::optional<std::string>& call_id,
                                                      TaintCache& cache = TaintCache::global());

// The normalised form of an http or https address, or none.
std::optional<std::string> parse_web_url(std::string_view text);
// The normalised addresses found in a text; a link that ends a sentence gives
// both the form with and the form without the trailing punctuation.
std::set<std::string> find_urls(std::string_view text);

bool brings_outside_content(std::string_view tool);
bool is_outbound_tool(std::string_view tool);

}  // namespace qm::hooks
