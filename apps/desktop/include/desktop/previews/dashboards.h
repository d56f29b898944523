// Dashboards: the registry of live dashboard previews (token to page, at most
// six, oldest dropped first) and of layout checks that wait for the
// interface's per-width reports. What serves a preview under the `qmdash`
// scheme reads this registry.
//
// Thread safety: every operation takes the registry's one lock briefly; none
// waits on input or output.
#pragma once

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::desktop {

class Dashboards {
 public:
  static constexpr size_t kMaxPreviews = 6;

  // Keeps `page` under a new random token and answers the token.
  std::string add_preview(std::string page);
  // The page of a live preview.
  std::optional<std::string> preview_page(std::string_view token) const;
  // Forgets a preview; an unknown or already released token is no error.
  void release_preview(std::string_view token);

  // Starts waiting for the reports of check `id`; the future is fulfilled by
  // finish_layout_check.
  std::future<Json> wait_for_layout_check(const std::string& id);
  // Stops waiting (the check gave up).
  void abandon_layout_check(const std::string& id);
  // Hands the reports to the waiting check once; no waiting check fails with
  // "That layout check is no longer waiting".
  Result<void, std::string> finish_layout_check(const std::string& id, Json widths);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> previews_;
  std::deque<std::string> order_;
  std::map<std::string, std::promise<Json>> checks_;
};

// What the `qmdash` scheme answers for a request path.
struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The reply for `qmdash://localhost/<token>...` or the http form: the page of
// an open preview, else 404 "This dashboard preview has closed.".
SchemeReply serve_dashboard_preview(const Dashboards* dashboards, std::string_view uri);

}  // namespace qm::desktop
