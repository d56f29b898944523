#include "chat_read.h"

#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "event_rows.h"
#include "large_pages.h"

namespace qm::store {
namespace {

// A batch is a few hundred kilobytes of rows: enough that handing it over
// costs nothing beside decoding it, small enough that the last one, which
// the reader decodes after its final step, is quick.
constexpr size_t kBatchRows = 2048;
constexpr size_t kBatchBytes = size_t{1} << 20;
// Batches stepped and not yet taken, past which the reader decodes one
// itself: what a busy pool leaves waiting stays this small.
constexpr size_t kMostWaiting = 4;

struct CopiedRow {
  int64_t seq = 0;
  int64_t schema_version = 0;
  std::optional<int64_t> parent_seq;
  size_t ts_size = 0;
  size_t body_size = 0;
};

// Rows copied out of SQLite (their texts one after another in `bytes`), and
// what decoding them came to.
struct Batch {
  std::string bytes;
  std::vector<CopiedRow> rows;
  std::vector<core::StoredEvent> events;
  // The first row of the batch whose event carries the chat's meaning and
  // does not read; decoding stops there.
  std::optional<StoreError> unreadable;
  std::exception_ptr thrown;

  void add(const RowColumns& row) {
    rows.push_back({row.seq, row.schema_version, row.parent_seq, row.ts.size(), row.body.size()});
    bytes.append(row.ts);
    bytes.append(row.body);
  }
  bool full() const { return rows.size() >= kBatchRows || bytes.size() >= kBatchBytes; }
};

void decode_batch(Batch& batch, const Uuid& session) {
  try {
    Rfc3339Reader times;
    batch.events.reserve(batch.rows.size());
    const std::string_view bytes = batch.bytes;
    size_t at = 0;
    for (const CopiedRow& copied : batch.rows) {
      const RowColumns row{copied.seq, bytes.substr(at, copied.ts_size), copied.schema_version,
                           copied.parent_seq, bytes.substr(at + copied.ts_size, copied.body_size)};
      at += copied.ts_size + copied.body_size;
      RowOutcome outcome = decode_row_columns(row, session, batch.events, times);
      if (outcome.unreadable) {
        batch.unreadable = std::move(outcome.unreadable);
        return;
      }
    }
  } catch (...) {
    // Given back to the reader, which rethrows it where the read was asked.
    batch.thrown = std::current_exception();
  }
}

// The batches of one read, shared by the reader and the jobs it hands out:
// whoever comes first takes the oldest batch no one has taken.
class Decoding {
 public:
  explicit Decoding(const Uuid& session) : session_(session) {}

  // An empty batch, on the buffers of one already decoded where there is one.
  std::unique_ptr<Batch> new_batch() {
    auto batch = std::make_unique<Batch>();
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      batch->bytes = std::move(spare_.back().first);
      batch->rows = std::move(spare_.back().second);
      spare_.pop_back();
    }
    return batch;
  }

  void add(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
  }

  size_t waiting() {
    std::lock_guard lock(mu_);
    return batches_.size() - next_;
  }

  // Decodes the oldest batch no one has taken; false when there is none.
  bool decode_next() {
    Batch* batch = nullptr;
    {
      std::lock_guard lock(mu_);
      if (next_ >= batches_.size()) return false;
      batch = batches_[next_++].get();
      ++decoding_;
    }
    decode_batch(*batch, session_);
    {
      std::lock_guard lock(mu_);
      batch->bytes.clear();
      batch->rows.clear();
      spare_.emplace_back(std::move(batch->bytes), std::move(batch->rows));
      --decoding_;
    }
    done_.notify_all();
    return true;
  }

  // Decodes every batch no one has taken, then waits for those others are
  // decoding, which have all started, so the wait always ends.
  std::vector<std::unique_ptr<Batch>> finish() {
    while (decode_next()) {
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return decoding_ == 0; });
    // A job that starts after this finds nothing to take.
    std::vector<std::unique_ptr<Batch>> out;
    out.swap(batches_);
    next_ = 0;
    return out;
  }

 private:
  const Uuid session_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<Batch>> batches_;
  size_t next_ = 0;      // the oldest batch no one has taken
  size_t decoding_ = 0;  // batches taken and not yet decoded
  std::vector<std::pair<std::string, std::vector<CopiedRow>>> spare_;
};

// The batches' events, in order, in one vector.
std::vector<core::StoredEvent> joined_events(std::vector<std::unique_ptr<Batch>>& batches) {
  if (batches.size() == 1) {
    std::vector<core::StoredEvent> out = std::move(batches[0]->events);
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return out;
  }
  size_t total = 0;
  for (const auto& batch : batches) total += batch->events.size();
  std::vector<core::StoredEvent> out;
  out.reserve(total);
  advise_large_pages(out.data(), out.capacity() * sizeof(core::StoredEvent));
  for (auto& batch : batches) {
    out.insert(out.end(), std::make_move_iterator(batch->events.begin()),
               std::make_move_iterator(batch->events.end()));
    batch->events = {};
  }
  return out;
}

}  // namespace

Result<std::vector<core::StoredEvent>, StoreError> read_chat_rows(Statement& stmt,
                                                                  const Uuid& session,
                                                                  const Workers& workers) {
  auto decoding = std::make_shared<Decoding>(session);
  auto batch = decoding->new_batch();
  auto hand_over = [&] {
    decoding->add(std::move(batch));
    batch = decoding->new_batch();
    const bool lent = workers && workers([decoding] { decoding->decode_next(); });
    if (!lent) decoding->decode_next();
    while (decoding->waiting() > kMostWaiting) decoding->decode_next();
  };
  // A failure of the stepping counts only if no earlier row failed to
  // decode: a read one row at a time would have stopped there first.
  std::optional<StoreError> failure;
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) {
      failure = std::move(row).error();
      break;
    }
    if (!*row) break;
    auto columns = read_row_columns(stmt);
    if (!columns.ok()) {
      failure = std::move(columns).error();
      break;
    }
    batch->add(*columns);
    if (batch->full()) hand_over();
  }
  if (!batch->rows.empty()) decoding->add(std::move(batch));
  auto batches = decoding->finish();
  for (auto& done : batches) {
    if (done->thrown) std::rethrow_exception(done->thrown);
    if (done->unreadable) return Err(std::move(*done->unreadable));
  }
  if (failure) return Err(std::move(*failure));
  if (batches.empty()) return std::vector<core::StoredEvent>();
  return joined_events(batches);
}

}  // namespace qm::store
