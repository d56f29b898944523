// Dashboards: the registry of live dashboard previews (token to page) and
// of the layout checks that wait for their measuring host's reports, with
// the `qmdash` scheme's answer built from it. A page the interface asked to
// see is counted (at most six live, the oldest dropped first); a layout
// check's measured copy is not, and the check releases it itself. Pages are
// kept as shared immutable text, so serving one is a lookup and a copy.
//
// Thread safety: every member may be called from any thread. The previews,
// the order of the counted ones and the waiting checks each have a lock of
// their own, held for one map or queue operation only; registration takes
// the order's lock and then the previews' inside it, nothing else nests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "desktop/app/channel.h"
#include "store/store.h"
#include "tools/building_blocks_workbook.h"
#include "tools/dashboard/state.h"

namespace qm::desktop {

// One layout check's wait for its reports: answered once, or closed when
// its measuring host went away first.
class PendingCheck {
 public:
  // True when this call delivered; false when answered or closed before.
  bool answer(std::vector<tools::WidthReport> widths);
  void close();
  struct State {
    std::optional<std::vector<tools::WidthReport>> widths;
    bool closed = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  State state;
};

class LayoutChecks;

class Dashboards {
 public:
  static constexpr size_t kMaxPreviews = 6;

  // Keeps `page` under a fresh token, uncounted, and answers the token.
  std::string insert_preview_page(std::string page);
  // Keeps `page` under a fresh token, counted: the seventh live one drops
  // the oldest.
  std::string register_counted_page(std::string page);
  // Keeps `page` under a fresh token served without the preview's policy
  // header; for the test switch's page tests only, uncounted.
  std::string insert_unguarded_page(std::string page);
  // Forgets a token; one not registered is ignored.
  void release_preview(std::string_view token);

  struct Served {
    std::shared_ptr<const std::string> page;
    bool with_policy = true;
  };
  // The page under exactly this token (bytes compared), or none.
  std::optional<Served> find_page(std::string_view token) const;
  // How many tokens are live, counted or not (for tests).
  size_t live_pages() const;

  // Starts waiting for check `id`'s reports.
  std::shared_ptr<PendingCheck> wait_for_check(const std::string& id);
  // Removes the entry of `id`; the check stops waiting for it.
  void forget_check(const std::string& id);
  // Hands the reports to the waiting check and forgets it; "That layout
  // check is no longer waiting" when none waits under `id`.
  Result<void, std::string> finish_layout_check(const std::string& id,
                                                std::vector<tools::WidthReport> widths);
  // The measuring host of `id` went away: the check fails as closed.
  void close_check(const std::string& id);
  size_t waiting_checks() const;

  // The app's layout checks, set once at start-up (a second set is
  // ignored); none until then, and then no check can run.
  void set_layout_checks(std::shared_ptr<LayoutChecks> checks);
  std::shared_ptr<LayoutChecks> layout_checks() const;

 private:
  std::string insert(std::string page, bool with_policy);

  mutable std::mutex previews_mu_;
  std::map<std::string, Served, std::less<>> previews_;
  std::mutex order_mu_;
  std::deque<std::string> order_;
  mutable std::mutex checks_mu_;
  std::map<std::string, std::shared_ptr<PendingCheck>> checks_;
  std::shared_ptr<LayoutChecks> layout_checks_;  // guarded by checks_mu_
};

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string random_hex_token();

// The origins the interface is served from, which alone may frame a preview.
inline constexpr std::string_view kPreviewFrameAncestors =
    "quenmoor://localhost http://localhost https://localhost";

// "qmdash://localhost/<token>".
std::string preview_url(std::string_view token);

struct SchemeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The reply for one `qmdash` request: GET of a live token's page (the path
// after its leading slashes, the query left out) with the no-store,
// nosniff and no-referrer headers, its type and its policy; anything else
// 404 "This dashboard preview has closed." with the same first three.
// `dashboards` may be null (counts as no token). Never waits.
SchemeReply serve_dashboard_preview(const Dashboards* dashboards, std::string_view method,
                                    std::string_view uri);

// What the preview pane shows of one dashboard.
struct PreviewPage {
  std::string name;
  std::string page;
  tools::dashboard::DashboardState state;
  std::optional<std::string> title;
  Uuid project_id;  // where its record is kept
};

// The dashboard of `path` under `root`, read, checked and joined, with its
// stored record; an error in the words the preview shows. Blocks on files
// and the store.
Result<PreviewPage, std::string> load_dashboard_preview(store::Store& store,
                                                        const std::string& root,
                                                        const std::string& path);

// A layout result object with its members in the order the interface
// reads them: checked, publishable, blocking, warnings, message.
OrderedJson layout_result_json(const Json& result);

// Registers the page, counted, and answers {name, title, url, token, bytes,
// data_as_of, layout} in that order; `layout` is the stored check's result
// only when it was made for exactly this page.
OrderedJson register_dashboard_preview(Dashboards& dashboards, PreviewPage preview);

}  // namespace qm::desktop
