/*
 * Both web tools send through here: a caller asks research_off first, then posts its body, then
 * picks members out of the reply, where absence is a null pointer.
 */
#include "exchange.h"

#include "router-client/firecrawl.h"

namespace qm::search::detail {

bool research_off(const WebToolState& state) { return !state.web_switch || !(*state.web_switch)(); }

Result<Json, std::string> send_to_firecrawl(const WebToolState& state, std::string_view endpoint,
                                            const nlohmann::ordered_json& body,
                                            const CancellationToken& stop) {
  if (stop.cancelled()) return Err(std::string("the call was stopped before anything was sent"));
  // With the replace handler, bad UTF-8 in the body goes out as U+FFFD; the default handler would
  // throw.
  auto data = router::post_firecrawl_text(
      state.router.get(), endpoint,
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), stop,
      state.client.get());
  if (!data) return Err(data.error().text());
  return std::move(data).value();
}

// The pointer aims into `value`, so it is good only while that value lives unchanged.
const Json* member_of(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace qm::search::detail
