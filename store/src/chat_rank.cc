#include "store/chat_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm::store {
namespace {

// bm25's constants, as FTS5 has them.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What every row of one query shares, made on its first row.
struct QueryWeights {
  std::vector<double> idf;   // per phrase
  std::vector<double> freq;  // per phrase, the current row's, reused
  double average_tokens = 0;
};

struct Count {
  int64_t hits = 0;
  double enough = 0;  // the count past which the weight no longer changes
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* data) {
  auto* count = static_cast<Count*>(data);
  ++count->hits;
  // SQLITE_DONE ends the visit without an error.
  return static_cast<double>(count->hits) >= count->enough ? SQLITE_DONE : SQLITE_OK;
}

int make_weights(const Fts5ExtensionApi* api, Fts5Context* fts, QueryWeights& weights) {
  const int phrases = api->xPhraseCount(fts);
  weights.idf.assign(static_cast<size_t>(phrases), 1.0);
  weights.freq.assign(static_cast<size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0, tokens = 0;
  if (int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
  if (int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
  if (rows <= 0) return SQLITE_CORRUPT_VTAB;  // a matched row is a row of the table
  weights.average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
  // One phrase: its weight multiplies every score alike and leaves the
  // order as it is, so it is not counted.
  if (phrases < 2) return SQLITE_OK;
  for (int i = 0; i < phrases; ++i) {
    Count count{0, static_cast<double>(rows) / 2};
    if (int rc = api->xQueryPhrase(fts, i, &count, count_row); rc != SQLITE_OK) return rc;
    const double hits = static_cast<double>(count.hits);
    const double idf = std::log((static_cast<double>(rows) - hits + 0.5) / (hits + 0.5));
    weights.idf[static_cast<size_t>(i)] = idf <= 0.0 ? 1e-6 : idf;
  }
  return SQLITE_OK;
}

void delete_weights(void* weights) { delete static_cast<QueryWeights*>(weights); }

// The score of the current row, in bm25's own order of operations so that
// its results are bm25's to the bit.
int row_score(const Fts5ExtensionApi* api, Fts5Context* fts, QueryWeights& weights, double& score) {
  std::fill(weights.freq.begin(), weights.freq.end(), 0.0);
  int instances = 0;
  if (int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) return rc;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) return rc;
    if (phrase >= 0 && static_cast<size_t>(phrase) < weights.freq.size())
      weights.freq[static_cast<size_t>(phrase)] += 1.0;
  }
  int row_tokens = 0;
  if (int rc = api->xColumnSize(fts, -1, &row_tokens); rc != SQLITE_OK) return rc;
  const double length = static_cast<double>(row_tokens);
  double sum = 0.0;
  for (size_t i = 0; i < weights.idf.size(); ++i) {
    const double f = weights.freq[i];
    sum += weights.idf[i] *
           ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / weights.average_tokens)));
  }
  score = -1.0 * sum;
  return SQLITE_OK;
}

void chat_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
               int arguments, sqlite3_value**) {
  if (arguments != 0) {
    sqlite3_result_error(context, "chat_rank takes no column weights", -1);
    return;
  }
  auto* weights = static_cast<QueryWeights*>(api->xGetAuxdata(fts, 0));
  if (weights == nullptr) {
    auto made = std::make_unique<QueryWeights>();
    if (int rc = make_weights(api, fts, *made); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    weights = made.get();
    // On failure SQLite has already freed the data with the deleter.
    if (int rc = api->xSetAuxdata(fts, made.release(), delete_weights); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
  }
  double score = 0;
  if (int rc = row_score(api, fts, *weights, score); rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  sqlite3_result_double(context, score);
}

}  // namespace

Result<void, StoreError> ensure_chat_rank(Connection& db) {
  if (db.has_setup(kChatRankFunction)) return {};
  fts5_api* api = nullptr;
  {
    auto stmt = db.prepare("SELECT fts5(?1)");
    if (!stmt.ok()) return Err(std::move(stmt).error());
    sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
  }
  if (api == nullptr || api->iVersion < 2)
    return Err(StoreError::message("this SQLite's full-text search can't take a ranking function"));
  const int rc = api->xCreateFunction(api, kChatRankFunction, nullptr, chat_rank, nullptr);
  if (rc != SQLITE_OK) return Err(sqlite_error(db.raw(), rc));
  db.mark_setup(kChatRankFunction);
  return {};
}

}  // namespace qm::store
