// The web research step of a turn's tool set: the switch is asked once, as
// the tools are assembled, and the answer holds for the turn. On, the model
// gets web_search and read_web_page; off, request_web_research stands in,
// which sends nothing and lets the user turn research on. The two web tools
// still ask the switch at every call, so turning research off mid-turn
// stops the next call before anything is sent.
#pragma once

#include <memory>

#include "core/event_sink.h"
#include "core/tool.h"
#include "router-client/router.h"
#include "store/store.h"

namespace qm::desktop {

// The tools of the step, in their order. `router` is the account access the
// turn's model calls use (none: the web tools refuse unsent); `log` is the
// chat's log the page reader's address check scans.
core::ToolList web_research_tools(std::shared_ptr<store::Store> store,
                                  std::shared_ptr<router::RouterAuth> router,
                                  std::shared_ptr<core::EventSink> log);

}  // namespace qm::desktop
