// App notices: things the application did out of the user's sight, kept as
// one JSON list in the key-value table under "tolvane.app-notices", oldest
// first, at most 50. This header holds the record, its JSON form and the
// pure step that adds a notice to the stored text; the store's operations
// on the list are built from them. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_text.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

enum class AppNoticeKind : uint8_t {
  connections_reset,
  database_moved_aside,
  schema_set_back,
  signed_out,
  scheduled_run_not_started,
  scheduled_run_not_recorded,
  unknown,  // never added; what a kind this version does not know reads as
};

std::string_view app_notice_kind_text(AppNoticeKind kind);
AppNoticeKind app_notice_kind_from_text(std::string_view text);

struct AppNotice {
  AppNoticeKind kind = AppNoticeKind::unknown;
  Instant at;
  bool seen = false;
  bool operator==(const AppNotice&) const = default;
};

inline constexpr std::string_view kNoticesKey = "tolvane.app-notices";
inline constexpr size_t kMaxNotices = 50;

// The list's compact JSON text, members in the order kind, at, seen.
std::string notices_json(const std::vector<AppNotice>& notices);
// Reads the stored text; an error when it is not a JSON array of notices.
Result<std::vector<AppNotice>, std::string> read_notices(std::string_view text);
// The stored list, or the empty list when there is none or it is unreadable.
std::vector<AppNotice> notices_or_empty(const std::optional<std::string>& text);

// The new list text after adding a notice of `kind` at `at`, or none when
// nothing is to be written: the kinds connections_reset and the two
// scheduled-run kinds are not added again while an unseen one is listed.
std::optional<std::string> add_notice_to_text(const std::optional<std::string>& text,
                                              AppNoticeKind kind, Instant at);
// add_notice_to_text at the current time.
std::optional<std::string> add_notice_now(const std::optional<std::string>& text,
                                          AppNoticeKind kind);

// The list text after marking every notice of one of `kinds` seen ("[]" when
// the stored text is absent or unreadable).
std::string mark_seen_text(const std::optional<std::string>& text,
                           const std::vector<AppNoticeKind>& kinds);

// ---- on the store's connection (the caller holds the store lock) ----

// Adds a notice of `kind` at `at` (now when not given), unless the repeat
// rule says not to.
Result<void, StoreError> store_notice(Connection& db, AppNoticeKind kind, Instant at);
Result<void, StoreError> store_notice(Connection& db, AppNoticeKind kind);
// The stored list; none stored or unreadable gives the empty list.
Result<std::vector<AppNotice>, StoreError> notices(Connection& db);
// Marks every notice of one of `kinds` seen and writes the whole list back.
Result<void, StoreError> mark_notices_seen(Connection& db, const std::vector<AppNoticeKind>& kinds);

}  // namespace qm::store
