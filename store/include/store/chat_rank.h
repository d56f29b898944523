// The ranking of the chat-text search: FTS5's bm25, computed so that the
// weight of a very common word does not cost a count of the whole index.
//
// bm25 weighs each phrase of a query by its inverse document frequency,
// log((N - n + 0.5) / (n + 0.5)) for n of the index's N rows holding it,
// raised to 1e-6 when that is not positive, and finds n by visiting every
// row that holds the phrase. For a word in most messages that visit is
// nearly all of a query's time. Here the count stops once n reaches N / 2,
// past which the weight is 1e-6 whatever n is, and a query of one phrase
// counts nothing: its one weight scales every row's score alike, so the
// order is bm25's. Scores of queries of several phrases are bm25's own.
#pragma once

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

// The auxiliary function's SQL name: chat_rank(<fts5 table>), no weights.
inline constexpr const char* kChatRankFunction = "chat_rank";

// Adds chat_rank to the connection's FTS5 unless it has it already.
Result<void, StoreError> ensure_chat_rank(Connection& db);

}  // namespace qm::store
