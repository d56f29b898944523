#include "store/event_log.h"
#include "store/notices.h"

namespace qm::store {

Result<void, DbFailure> store_notice(sqlite3* db, AppNoticeKind kind) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  const auto updated = add_notice_now(*text, kind);
  if (!updated) return {};
  return kv_set(db, kNoticesKey, *updated);
}

Result<std::vector<AppNotice>, DbFailure> notices(sqlite3* db) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  return notices_or_empty(*text);
}

Result<void, DbFailure> mark_notices_seen(sqlite3* db, const std::vector<AppNoticeKind>& kinds) {
  auto text = kv_get(db, kNoticesKey);
  if (!text.ok()) return Err(std::move(text).error());
  return kv_set(db, kNoticesKey, mark_seen_text(*text, kinds));
}

}  // namespace qm::store
