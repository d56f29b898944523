/*
 * Finds chats whose newest event lies inside a turn and has the core close that turn. Failures are
 * logged as warnings and not returned, so opening a store goes on without this step. The result
 * counts the chats that were really closed.
 */
#include "desktop/state/cut_turns.h"

#include <memory>

#include "base/log.h"
#include "core/outcomes.h"
#include "store/store_event_sink.h"

namespace qm::desktop {
size_t close_cut_turns(const std::shared_ptr<store::Store>& store) {
  auto newest = store->newest_event_types();
  if (!newest.ok()) {
    log::warn("tolvane_app::store", "could not look for replies the last run left unfinished",
              {{"error", newest.error().full_text()}});
    return 0;
  }
  store::StoreEventSink sink(store);
  size_t closed = 0;
  for (const auto& chat : *newest) {
    if (!core::ends_inside_turn(chat.type)) continue;
    auto done = core::close_cut_turn(sink, chat.chat);
    if (!done.ok()) {
      log::warn("tolvane_app::store", "could not mark an unfinished reply as interrupted",
                {{"error", done.error().message}});
      // One chat that can't be closed doesn't keep the others from being closed.
      continue;
    }
    ++closed;
  }
  if (closed > 0)
    log::info("tolvane_app::store", "marked replies the last run left unfinished as interrupted",
              {{"chats", static_cast<int64_t>(closed)}});
  return closed;
}

}  // namespace qm::desktop
