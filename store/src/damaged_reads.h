// Reading a chat around a damaged part of the database file. A page whose
// authentication fails reads as corruption, and a statement that meets it
// fails whole; in an event log kept in chat order such a page holds a run
// of one chat's rows (or the end of one and the start of the next). The
// rows before it, and those after it, still read: each row is found from
// the root of the table on its own, so a row's lookup fails only when its
// own page (or a page above it) is damaged. Internal to the store.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store.h"
#include "store/store_error.h"

namespace qm::store {

// Whether a read failed because a page of the file does not read.
bool is_damaged_page(const StoreError& error);

struct AroundDamage {
  std::vector<core::StoredEvent> events;
  std::vector<UnreadableSeqs> unreadable;  // ascending, apart
};

// The chat's events with seq from `first` to `last`, both included,
// ascending, decoded as events_from decodes them (a critical event that
// does not decode still fails the read). Rows that do not read because
// their page is damaged are left out and their seqs listed. Any other
// failure fails the read.
Result<AroundDamage, StoreError> read_around_damage(Connection& db, const Uuid& session,
                                                    int64_t first, int64_t last);

// The chat's last seq as its session row records it (the rows' own last
// seq may be on a damaged page); 0 for a chat without one.
Result<int64_t, StoreError> recorded_last_seq(Connection& db, const Uuid& session);

}  // namespace qm::store
