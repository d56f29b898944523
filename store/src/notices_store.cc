/*
 * Keeps the notice list as one text value under kNoticesKey, read with kv_get and written with
 * kv_set. Adding and marking each read the value, have the text functions change it and write the
 * whole list back; a failed read returns its error before anything is written.
 */
#include "store/event_log.h"
#include "store/notices.h"

namespace qm::store {

Result<void, StoreError> store_notice(Connection& db, AppNoticeKind kind) {
  return store_notice(
      db, kind, std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

Result<void, StoreError> store_notice(Connection& db, AppNoticeKind kind, Instant at) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  const auto updated = add_notice_to_text(*text, kind, at);
  // No new text means an unseen notice of this kind is already stored, which counts as success.
  if (!updated) return {};
  return kv_set(db, kNoticesKey, *updated);
}

Result<std::vector<AppNotice>, StoreError> notices(Connection& db) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  return notices_or_empty(*text);
}

Result<void, StoreError> mark_notices_seen(Connection& db,
                                           const std::vector<AppNoticeKind>& kinds) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  return kv_set(db, kNoticesKey, mark_seen_text(*text, kinds));
}

}  // namespace qm::store
