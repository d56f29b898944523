// Web research's model tools and the switch that governs them. Research is
// off until the user turns it on: the switch reads settings.web_research
// from the store on every question (only the text "on" is on; anything
// else, a failed read included, is off), so a turn that holds the tools
// stops reaching the web as soon as the setting changes. A request already
// on its way finishes; every later call is refused before anything is sent.
//
// Search terms and page addresses are masked for identifier-shaped numbers
// before they leave, whatever the hooks did; everything that comes back is
// outside text and reaches the model only inside the untrusted wrapper.
// The tools and the switch are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "base/web_address_policy.h"
#include "core/event_sink.h"
#include "core/tool.h"
#include "router-client/http_client.h"
#include "router-client/router.h"
#include "store/store.h"

namespace qm::search {

inline constexpr const char* kWebResearchKey = "settings.web_research";
inline constexpr const char* kWebResearchOff =
    "Web research is off, so nothing was sent to Firecrawl. The user can turn it on in Settings, "
    "under Connections.";

// Whether web research is on: one read of the key, in place.
bool web_research_enabled(store::Store& store);

// The switch of a turn: asks web_research_enabled of its store each time it
// is called. Copies share one object.
using WebResearchSwitch = std::shared_ptr<const std::function<bool()>>;
WebResearchSwitch web_research_gate(std::shared_ptr<store::Store> store);

// What a web tool holds, fixed when it is made.
struct WebToolState {
  WebResearchSwitch web_switch;
  std::shared_ptr<core::EventSink> log;        // the chat's log, for the address check
  std::shared_ptr<router::RouterAuth> router;  // none: every request is refused unsent
  std::shared_ptr<router::HttpClient> client;  // none: web research's own client
};

std::shared_ptr<core::Tool> make_web_search_tool(std::shared_ptr<const WebToolState> state);
std::shared_ptr<core::Tool> make_read_web_page_tool(std::shared_ptr<const WebToolState> state);
// The stand-in offered while research is off: it sends nothing and tells
// the model the user now sees a button that turns research on.
std::shared_ptr<core::Tool> make_request_web_research_tool();

// Asks the switch once: off, no tools; on, web_search then read_web_page,
// each with a state of its own over the same values.
core::ToolList web_tools(std::shared_ptr<router::RouterAuth> router, WebResearchSwitch web_switch,
                         std::shared_ptr<core::EventSink> log,
                         std::shared_ptr<router::HttpClient> client = nullptr);

// The sentence refusing the host of a parsed address, or none when it may be
// read: what the program's address policy (base/web_address_policy.h, the
// browser's too) does not count as public.
std::optional<std::string> refused_host(const url::Url& url);

// The longest address read_web_page sends, given or as sent: the
// program's one cap, the browser's too.
inline constexpr size_t kLongestAddress = net::kLongestAddress;

// A query string or fragment with every form name and value masked, re-encoded
// only when something was masked; none when nothing was.
std::optional<std::string> masked_form(std::string_view part);

// The address to send for `text`: parsed, checked, without its user name
// and password, and masked, with whether the masking changed it and whether
// credentials were taken out; or the sentence refusing it.
struct PageAddress {
  std::string href;
  bool redacted = false;
  bool credentials_removed = false;
};
Result<PageAddress, std::string> page_address(std::string_view text);

// The page answer for a scrape's data read from `address`: the Markdown's
// digest, then its first 60000 characters under the page's title, wrapped
// as untrusted text. Data without Markdown reads as an empty page.
core::ToolOutput page_answer(const Json& data, const PageAddress& address);

}  // namespace qm::search
