// The store's reads of a chat around a damaged page, and its note of the
// chats found so.
#include <algorithm>

#include "base/log.h"
#include "damaged_reads.h"
#include "store/store.h"

namespace qm::store {

// Keyed by the id's text, so noting a chat again changes nothing. The mutex guards the set here
// and in known_damaged.
void Store::note_damaged(const Uuid& session) {
  std::lock_guard lock(damaged_mutex_);
  damaged_chats_.insert(session.text());
}

bool Store::known_damaged(const Uuid& session) {
  std::lock_guard lock(damaged_mutex_);
  return damaged_chats_.count(session.text()) > 0;
}

namespace {

void log_read_around(const Uuid& session, const std::vector<UnreadableSeqs>& unreadable) {
  int64_t rows = 0;
  // Both ends of a run are included: 5 to 7 counts as 3.
  for (const auto& run : unreadable) rows += run.last - run.first + 1;
  log::warn("tolvane_store", "a chat was read around a damaged part of the database",
            {{"session", session.text()}, {"unreadable_events", std::to_string(rows)}});
}

}  // namespace

// Tries the strict read first and reads around only a damaged page; other errors go back
// unchanged. The chat is noted before the second read, so it stays noted even if that read fails.
Result<Store::ReadableChat, StoreError> Store::readable_events(const Uuid& session,
                                                               int64_t first_seq) {
  auto strict = events_from(session, first_seq);
  if (strict.ok()) return ReadableChat{std::move(*strict), {}};
  if (!is_damaged_page(strict.error())) return Err(std::move(strict).error());
  note_damaged(session);
  auto around = with_reader([&](Connection& c) -> Result<AroundDamage, StoreError> {
    auto last = recorded_last_seq(c, session);
    if (!last.ok()) return Err(std::move(last).error());
    return read_around_damage(c, session, first_seq, *last);
  });
  if (!around.ok()) return Err(std::move(around).error());
  log_read_around(session, around->unreadable);
  return ReadableChat{std::move(around->events), std::move(around->unreadable)};
}

Result<Store::EventPage, StoreError> Store::readable_page(const Uuid& session,
                                                          std::optional<int64_t> before_seq,
                                                          int64_t limit) {
  // A limit of zero or less would ask for an empty range, so it becomes 1.
  limit = std::max<int64_t>(limit, 1);
  auto strict = events_before(session, before_seq, limit);
  if (strict.ok()) return strict;
  if (!is_damaged_page(strict.error())) return Err(std::move(strict).error());
  note_damaged(session);
  auto page = with_reader([&](Connection& c) -> Result<EventPage, StoreError> {
    auto last = recorded_last_seq(c, session);
    if (!last.ok()) return Err(std::move(last).error());
    const int64_t below = before_seq.value_or(INT64_MAX);
    // `before_seq` is itself excluded, hence the - 1. Without one, the last recorded number
    // decides.
    const int64_t high = std::min(below - 1, *last);
    EventPage out;
    // An empty chat, or a `before_seq` of 1, leaves nothing to read: the page is empty and has no
    // older_than.
    if (high < 1) return out;
    // The limit counts sequence numbers, not events read: high = 120 and limit = 50 give 71 to
    // 120, and fewer events if some can't be read. With high = 30, low stops at 1.
    const int64_t low = high - limit + 1 > 1 ? high - limit + 1 : 1;
    auto around = read_around_damage(c, session, low, high);
    if (!around.ok()) return Err(std::move(around).error());
    out.events = std::move(around->events);
    out.unreadable = std::move(around->unreadable);
    // Works as the next call's `before_seq`: after a page from 71, the next ends at 70. Left unset
    // once the page reaches 1.
    if (low > 1) out.older_than = low;
    return out;
  });
  if (!page.ok()) return Err(std::move(page).error());
  log_read_around(session, page->unreadable);
  return page;
}

}  // namespace qm::store
