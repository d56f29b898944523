/*
 * Turns app notices into the JSON text they are stored as, and back, and edits that text without
 * touching a database. An edit parses the optional old text into a vector, changes the vector and
 * writes the whole list out again as new text. Adding may return nothing, which tells the caller
 * that the stored text needs no write. The edits treat missing or unreadable text as an empty
 * list; read_notices is the one that reports why a text was refused.
 */
#include "store/notices.h"

#include <algorithm>
#include <array>

#include "base/strict_json.h"
#include "store/event_json.h"

namespace qm::store {
namespace {

// Indexed by the numeric value of AppNoticeKind, so the order here must match the enum's.
// "unknown" stays last because app_notice_kind_from_text leaves the last entry out of its search.
constexpr std::array<std::string_view, 7> kKinds = {
    "connections_reset",         "database_moved_aside",       "schema_set_back", "signed_out",
    "scheduled_run_not_started", "scheduled_run_not_recorded", "unknown"};

// For these kinds one unseen notice stands for every repeat; the next one is stored again once the
// earlier one is marked seen.
bool repeat_suppressed(AppNoticeKind kind) {
  return kind == AppNoticeKind::connections_reset ||
         kind == AppNoticeKind::scheduled_run_not_started ||
         kind == AppNoticeKind::scheduled_run_not_recorded;
}

Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string_view app_notice_kind_text(AppNoticeKind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

AppNoticeKind app_notice_kind_from_text(std::string_view text) {
  // i + 1 < 7 ends the search after index 5, so "unknown" itself and any unfamiliar text both
  // reach the return below.
  for (size_t i = 0; i + 1 < kKinds.size(); ++i) {
    if (text == kKinds[i]) return static_cast<AppNoticeKind>(i);
  }
  return AppNoticeKind::unknown;
}

std::string notices_json(const std::vector<AppNotice>& notices) {
  std::string out = "[";
  for (size_t i = 0; i < notices.size(); ++i) {
    if (i) out += ',';
    out += "{\"kind\":\"";
    out += app_notice_kind_text(notices[i].kind);
    out += "\",\"at\":\"";
    out += format_rfc3339_z(notices[i].at);
    out += "\",\"seen\":";
    out += notices[i].seen ? "true" : "false";
    out += '}';
  }
  return out + "]";
}

Result<std::vector<AppNotice>, std::string> read_notices(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed.ok()) return Err(std::move(parsed).error().message);
  const Json& list = *parsed;
  if (!list.is_array()) return Err(std::string("the notices are not a list"));
  std::vector<AppNotice> out;
  for (const Json& item : list) {
    if (!item.is_object()) return Err(std::string("a notice is not an object"));
    auto kind = item.find("kind");
    auto at = item.find("at");
    auto seen = item.find("seen");
    if (kind == item.end() || !kind->is_string())
      return Err(std::string("a notice has no kind text"));
    if (at == item.end() || !at->is_string()) return Err(std::string("a notice has no time text"));
    auto when = parse_rfc3339(at->get<std::string>());
    if (!when) return Err(std::string("a notice's time is not an RFC 3339 time"));
    // A missing flag is accepted and reads as not seen; only a flag of another type is an error.
    if (seen != item.end() && !seen->is_boolean())
      return Err(std::string("a notice's seen is not a flag"));
    out.push_back(AppNotice{app_notice_kind_from_text(kind->get<std::string>()), *when,
                            seen != item.end() && seen->get<bool>()});
  }
  return out;
}

std::vector<AppNotice> notices_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  auto read = read_notices(*text);
  return read.ok() ? std::move(read).value() : std::vector<AppNotice>{};
}

std::optional<std::string> add_notice_to_text(const std::optional<std::string>& text,
                                              AppNoticeKind kind, Instant at) {
  std::vector<AppNotice> notices = notices_or_empty(text);
  if (repeat_suppressed(kind)) {
    for (const auto& n : notices) {
      if (n.kind == kind && !n.seen) return std::nullopt;
    }
  }
  notices.push_back(AppNotice{kind, at, false});
  // New notices go at the end, so the surplus comes off the front: a list two over the limit loses
  // its first two entries.
  if (notices.size() > kMaxNotices) {
    notices.erase(notices.begin(),
                  notices.begin() + static_cast<std::ptrdiff_t>(notices.size() - kMaxNotices));
  }
  return notices_json(notices);
}

std::optional<std::string> add_notice_now(const std::optional<std::string>& text,
                                          AppNoticeKind kind) {
  return add_notice_to_text(text, kind, now_utc());
}

std::string mark_seen_text(const std::optional<std::string>& text,
                           const std::vector<AppNoticeKind>& kinds) {
  std::vector<AppNotice> notices = notices_or_empty(text);
  for (auto& n : notices) {
    if (std::find(kinds.begin(), kinds.end(), n.kind) != kinds.end()) n.seen = true;
  }
  return notices_json(notices);
}

}  // namespace qm::store
