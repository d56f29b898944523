#include "chat_ranges.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "chat_read.h"
#include "large_pages.h"
#include "store/event_log.h"

namespace qm::store {
namespace {

constexpr std::string_view kTarget = "tolvane_store";

// Both ends inclusive, so that no bound overflows whatever the seqs are.
constexpr const char* kRangeSql =
    "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE "
    "session_id=?1 AND seq>=?2 AND seq<=?3 ORDER BY seq";

using Events = std::vector<core::StoredEvent>;

struct Range {
  Connection* db = nullptr;
  int64_t from = 0;
  int64_t to = 0;
  std::optional<Result<size_t, StoreError>> read;  // how many slots it filled
  std::exception_ptr thrown;
};

// The ranges of one read, shared by the caller and the jobs it hands out:
// whoever comes first reads the oldest range no one has taken, so the
// caller never waits for a job that has not started.
class Ranges {
 public:
  // The events of seqs first.. go into `room`, from its start.
  Ranges(const Uuid& session, Workers workers, std::vector<Range> ranges,
         std::span<core::StoredEvent> room, int64_t first, std::shared_ptr<RoomGate> gate)
      : session_(session),
        workers_(std::move(workers)),
        ranges_(std::move(ranges)),
        room_(room),
        first_(first),
        gate_(std::move(gate)) {}

  // Reads the oldest range no one has taken; false when there is none.
  bool read_next() {
    Range* range = nullptr;
    {
      std::lock_guard lock(mu_);
      if (next_ >= ranges_.size()) return false;
      range = &ranges_[next_++];
      ++reading_;
    }
    read(*range);
    {
      std::lock_guard lock(mu_);
      --reading_;
    }
    done_.notify_all();
    return true;
  }

  // Reads every range no one has taken and waits for the others, which
  // have all started. A job that starts after this finds nothing to take.
  std::vector<Range>& finish() {
    while (read_next()) {
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return reading_ == 0; });
    return ranges_;
  }

 private:
  const Uuid session_;
  const Workers workers_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Range> ranges_;
  const std::span<core::StoredEvent> room_;
  const int64_t first_;
  const std::shared_ptr<RoomGate> gate_;
  size_t next_ = 0;     // the oldest range no one has taken
  size_t reading_ = 0;  // ranges taken and not yet read

  void read(Range& range) {
    try {
      auto stmt = range.db->cached(kRangeSql);
      if (!stmt.ok()) {
        range.read = Err(std::move(stmt).error());
        return;
      }
      stmt->bind(1, session_.text()).bind(2, range.from).bind(3, range.to);
      // This range's own slots: its rows land nowhere else. Their pages are
      // faulted in here, beside the other ranges' and before the stepping
      // starts, so that the slots' making, on the caller's thread, finds
      // them there rather than faulting the whole room in alone.
      const auto at = static_cast<size_t>(range.from - first_);
      const auto count = static_cast<size_t>(range.to - range.from + 1);
      fault_in(room_.data() + at, count * sizeof(core::StoredEvent));
      range.read = read_chat_rows_into(*stmt, session_, room_.subspan(at, count), range.from,
                                       workers_, gate_);
    } catch (...) {
      // Given back to the caller, which rethrows it where the read was asked.
      range.thrown = std::current_exception();
    }
  }
};

// Ends the read transactions the fence started, wherever the read stopped.
void end_reads(std::span<Connection* const> connections) {
  for (Connection* db : connections) {
    if (db->in_transaction()) (void)db->execute("COMMIT");
    if (db->in_transaction()) (void)db->execute("ROLLBACK");
  }
}

// Ranges of about equal length covering first..last, one per connection
// (fewer when there are fewer seqs).
std::vector<Range> cut(std::span<Connection* const> connections, int64_t first, int64_t last) {
  const auto count = static_cast<int64_t>(connections.size());
  // first is at least 1, so this cannot overflow.
  const int64_t seqs = last - first + 1;
  std::vector<Range> ranges;
  int64_t from = first;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t share = seqs / count + (i < seqs % count ? 1 : 0);
    if (share == 0) break;
    Range range;
    range.db = connections[static_cast<size_t>(i)];
    range.from = from;
    range.to = from + (share - 1);
    const bool at_end = range.to == last;
    ranges.push_back(std::move(range));
    if (at_end) break;
    from = ranges.back().to + 1;
  }
  return ranges;
}

}  // namespace

Result<Events, StoreError> events_from_in_ranges(Connection& reader,
                                                 const ChatRangeReaders& readers,
                                                 const Uuid& session, int64_t first_seq,
                                                 const Workers& workers) {
  const int64_t first = std::max<int64_t>(first_seq, 1);
  if ((readers.helpers.empty() && !readers.open_helpers) || !readers.fence || !workers) {
    return events_from(reader, session, first_seq, workers);
  }
  auto guess = last_chat_seq(reader, session);
  if (!guess.ok()) return Err(std::move(guess).error());
  if (!*guess || **guess < first || **guess - first < readers.worth_splitting) {
    return read_chat_from(reader, session, first_seq, *guess, workers);
  }
  const std::span<Connection> helpers =
      readers.open_helpers ? readers.open_helpers() : readers.helpers;
  if (helpers.empty()) return read_chat_from(reader, session, first_seq, *guess, workers);

  std::vector<Connection*> connections{&reader};
  for (Connection& helper : helpers) connections.push_back(&helper);
  std::optional<int64_t> last;
  auto started = readers.fence([&]() -> Result<void, StoreError> {
    for (Connection* db : connections) QM_TRY_VOID(db->execute("BEGIN"));
    // The first read of each starts its snapshot.
    auto seen = last_chat_seq(reader, session);
    if (!seen.ok()) return Err(std::move(seen).error());
    last = *seen;
    for (Connection* db : std::span(connections).subspan(1)) {
      auto read = db->query_integer("SELECT count(*) FROM sqlite_master");
      if (!read.ok()) return Err(std::move(read).error());
    }
    return {};
  });
  if (!started.ok()) {
    end_reads(connections);
    log::warn(kTarget, "a long chat is read on one connection: its snapshot could not be shared",
              {{"error", started.error().full_text()}});
    return read_chat_from(reader, session, first_seq, *guess, workers);
  }
  if (!last || *last < first) {
    end_reads(connections);
    return Events{};
  }

  // Every seq of the chat has a slot, so that each range decodes its
  // events into their places in the result and nothing is moved at the end.
  // A chat whose seqs run further than one result is sized for at once is
  // read on the reader alone.
  const size_t whole = expected_rows(first, *last);
  if (static_cast<int64_t>(whole) - 1 != *last - first) {
    end_reads(connections);
    return read_chat_from(reader, session, first_seq, *guess, workers);
  }
  // The slots are made while the other ranges' first rows are stepped.
  Events events = room_for(whole);
  auto gate = std::make_shared<RoomGate>();
  auto ranges =
      std::make_shared<Ranges>(session, workers, cut(connections, first, *last),
                               std::span<core::StoredEvent>(events.data(), whole), first, gate);
  for (size_t i = 1; i < connections.size(); ++i) {
    // A refusal leaves the rest to this thread. A job that has read its
    // range reads the next no one has taken, as this thread does once the
    // slots are made: making them waits on the system for every page of
    // fresh memory, which some runs take longer than a range's read.
    if (!workers([ranges] {
          while (ranges->read_next()) {
          }
        }))
      break;
  }
  std::exception_ptr no_room;
  try {
    events.resize(whole);
  } catch (...) {
    // The ranges fail with it, and are waited for below all the same.
    no_room = std::current_exception();
  }
  gate->open(no_room);
  std::vector<Range>& done = ranges->finish();
  end_reads(connections);
  if (no_room) std::rethrow_exception(no_room);

  // The first failure in seq order is the read's, as on one connection.
  size_t filled = 0;
  for (Range& range : done) {
    if (range.thrown) std::rethrow_exception(range.thrown);
    if (!range.read->ok()) return Err(std::move(*range.read).error());
    filled += range.read->value();
  }
  drop_empty_slots(events, filled);
  give_back_unfilled(events);
  return events;
}

}  // namespace qm::store
