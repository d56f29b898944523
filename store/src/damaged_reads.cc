#include "damaged_reads.h"

#include <algorithm>
#include <optional>

#include "base/time_text.h"
#include "event_rows.h"

namespace qm::store {
namespace {

constexpr const char* kRowsFrom =
    "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE session_id=?1 AND seq>=?2 "
    "AND seq<=?3 ORDER BY seq";
constexpr const char* kOneRow =
    "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE session_id=?1 AND seq=?2";

// What one scan from a seq came to: the seq it stopped before, and whether
// it stopped at a damaged page (else it reached `last`).
struct Scan {
  int64_t next = 0;
  bool damaged = false;
};

// Steps the rows from `from` until one does not read.
Result<Scan, StoreError> scan(Connection& db, const Uuid& session, int64_t from, int64_t last,
                              AroundDamage& out, Rfc3339Reader& times) {
  auto stmt = db.prepare(kRowsFrom);
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text()).bind(2, from).bind(3, last);
  Scan at{from, false};
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) {
      if (!is_damaged_page(row.error())) return Err(std::move(row).error());
      at.damaged = true;
      return at;
    }
    if (!*row) {
      at.next = last + 1;
      return at;
    }
    auto columns = read_row_columns(*stmt);
    if (!columns.ok()) {
      // A body that spills onto a damaged page of its own.
      if (!is_damaged_page(columns.error())) return Err(std::move(columns).error());
      at.damaged = true;
      return at;
    }
    RowOutcome outcome = decode_row_columns(*columns, session, out.events, times);
    if (outcome.unreadable) return Err(std::move(*outcome.unreadable));
    at.next = outcome.seq + 1;
  }
}

// Whether the row of `seq` reads (or there is none): its page is not
// damaged.
Result<bool, StoreError> row_reads(Connection& db, const Uuid& session, int64_t seq) {
  auto stmt = db.cached(kOneRow);
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text()).bind(2, seq);
  auto row = stmt->step();
  if (!row.ok()) {
    if (is_damaged_page(row.error())) return false;
    return Err(std::move(row).error());
  }
  if (!*row) return true;
  auto columns = read_row_columns(*stmt);
  if (!columns.ok()) {
    if (is_damaged_page(columns.error())) return false;
    return Err(std::move(columns).error());
  }
  return true;
}

}  // namespace

bool is_damaged_page(const StoreError& error) { return error.code() == "corrupt"; }

Result<AroundDamage, StoreError> read_around_damage(Connection& db, const Uuid& session,
                                                    int64_t first, int64_t last) {
  AroundDamage out;
  Rfc3339Reader times;
  int64_t seq = std::max<int64_t>(first, 1);
  while (seq <= last) {
    auto scanned = scan(db, session, seq, last, out, times);
    if (!scanned.ok()) return Err(std::move(scanned).error());
    seq = scanned->next;
    if (!scanned->damaged) break;
    // Row by row past the damaged page: the rows its lookups cannot read,
    // up to the first that reads (or is not there).
    const int64_t gap_from = seq;
    while (seq <= last) {
      auto reads = row_reads(db, session, seq);
      if (!reads.ok()) return Err(std::move(reads).error());
      if (*reads) break;
      ++seq;
    }
    if (seq > gap_from) {
      out.unreadable.push_back(UnreadableSeqs{gap_from, seq - 1});
      continue;
    }
    // The row the scan stopped at reads on its own (or is not there): the
    // damaged page lies past it. It is taken alone, and the next scan
    // starts after it.
    if (seq <= last) {
      auto one = scan(db, session, seq, seq, out, times);
      if (!one.ok()) return Err(std::move(one).error());
      ++seq;
    }
  }
  return out;
}

Result<int64_t, StoreError> recorded_last_seq(Connection& db, const Uuid& session) {
  auto stmt = db.prepare("SELECT last_seq FROM sessions WHERE session_id=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return int64_t{0};
  return stmt->integer(0);
}

}  // namespace qm::store
