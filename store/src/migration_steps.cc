// Migration 9 on the store's connection: the search indexes build their
// tables and triggers on the raw handle and report their own failure type,
// which becomes the store's error here with its SQLite code kept, so the
// unlock screen classifies a failed migration as it does any other.
#include "store/migration_steps.h"

#include "store/search_index.h"

namespace qm::store {
namespace {

StoreError store_error_of(const DbFailure& failure) {
  switch (failure.kind()) {
    case DbFailure::Kind::sqlite: return StoreError::sqlite(failure.sqlite_code(), failure.full_text());
    case DbFailure::Kind::api: return StoreError::api(failure.full_text());
    case DbFailure::Kind::decode: {
      JsonCause::Kind kind = JsonCause::Kind::kSyntax;
      if (failure.decode_kind() == JsonReadError::Kind::data) kind = JsonCause::Kind::kData;
      if (failure.decode_kind() == JsonReadError::Kind::eof) kind = JsonCause::Kind::kEof;
      return StoreError(JsonCause{kind, failure.full_text()});
    }
    case DbFailure::Kind::timestamp: return StoreError(TimeCause{failure.full_text()});
    case DbFailure::Kind::message: break;
  }
  return StoreError::message(failure.full_text());
}

}  // namespace

Result<void, StoreError> migrate_event_text(Connection& connection) {
  auto built = migrate_event_text(connection.raw());
  if (!built.ok()) return Err(store_error_of(built.error()));
  return {};
}

}  // namespace qm::store
