/*
 * Assembles dashboard pages, keeps them in memory under random tokens and serves them over the
 * qmdash scheme; it also matches layout checks with their answers. A preview is loaded from the
 * project folder and the store, registered to get a token and URL, then fetched by that token
 * until it is released or pushed out by newer ones. The pages, their eviction order and the
 * waiting checks have separate mutexes. Where two are held at once, order_mu_ is taken before
 * previews_mu_.
 */
#include "desktop/previews/dashboards.h"

#include <algorithm>
#include <filesystem>

#include "base/uuid.h"
#include "desktop/projects/project_files.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/template.h"
#include "tools/project_config.h"

namespace qm::desktop {

// The first outcome counts: a second answer, or one after close(), returns false and changes
// nothing. The state is set under mu, so a waiter testing its condition under the same lock can't
// miss the notify that follows.
bool PendingCheck::answer(std::vector<tools::WidthReport> widths) {
  {
    std::lock_guard lock(mu);
    if (state.widths || state.closed) return false;
    state.widths = std::move(widths);
  }
  cv.notify_all();
  return true;
}

// Widths already delivered stay in place, so a waiter that looks at them first still gets its
// result.
void PendingCheck::close() {
  {
    std::lock_guard lock(mu);
    state.closed = true;
  }
  cv.notify_all();
}

// A UUID's text is 36 characters with 4 hyphens, so the token is 32 hex digits.
std::string random_hex_token() {
  std::string text = Uuid::random().text();
  std::erase(text, '-');
  return text;
}

std::string Dashboards::insert(std::string page, bool with_policy) {
  std::string token = random_hex_token();
  Served served{std::make_shared<const std::string>(std::move(page)), with_policy};
  std::lock_guard lock(previews_mu_);
  previews_.insert_or_assign(token, std::move(served));
  return token;
}

std::string Dashboards::insert_preview_page(std::string page) {
  return insert(std::move(page), true);
}

std::string Dashboards::insert_unguarded_page(std::string page) {
  return insert(std::move(page), false);
}

// Only pages registered here enter order_ and can be evicted; one inserted directly stays until it
// is released. Past kMaxPreviews the oldest goes first: if the limit were 3, registering a, b, c
// and d would drop a.
std::string Dashboards::register_counted_page(std::string page) {
  std::string token = insert_preview_page(std::move(page));
  std::lock_guard order(order_mu_);
  order_.push_back(token);
  while (order_.size() > kMaxPreviews) {
    {
      std::lock_guard lock(previews_mu_);
      previews_.erase(order_.front());
    }
    order_.pop_front();
  }
  return token;
}

// The two locks are taken one after the other, never nested, so this can't deadlock with
// register_counted_page, which holds order_mu_ while it takes previews_mu_. An unknown token
// changes nothing.
void Dashboards::release_preview(std::string_view token) {
  {
    std::lock_guard lock(previews_mu_);
    if (auto it = previews_.find(token); it != previews_.end()) previews_.erase(it);
  }
  std::lock_guard order(order_mu_);
  std::erase_if(order_, [&](const std::string& t) { return t == token; });
}

std::optional<Dashboards::Served> Dashboards::find_page(std::string_view token) const {
  std::lock_guard lock(previews_mu_);
  auto it = previews_.find(token);
  if (it == previews_.end()) return std::nullopt;
  return it->second;
}

size_t Dashboards::live_pages() const {
  std::lock_guard lock(previews_mu_);
  return previews_.size();
}

// Call this before the measuring starts, or a quick answer finds no entry. The caller and the map
// share ownership, so forgetting the id doesn't destroy what the caller waits on. Reusing an id
// replaces the earlier entry.
std::shared_ptr<PendingCheck> Dashboards::wait_for_check(const std::string& id) {
  auto pending = std::make_shared<PendingCheck>();
  std::lock_guard lock(checks_mu_);
  checks_[id] = pending;
  return pending;
}

void Dashboards::forget_check(const std::string& id) {
  std::lock_guard lock(checks_mu_);
  checks_.erase(id);
}

Result<void, std::string> Dashboards::finish_layout_check(const std::string& id,
                                                          std::vector<tools::WidthReport> widths) {
  std::shared_ptr<PendingCheck> pending;
  {
    std::lock_guard lock(checks_mu_);
    auto it = checks_.find(id);
    if (it == checks_.end()) return Err(std::string("That layout check is no longer waiting"));
    // Taking the entry out makes the id good for one answer; a second gets the error above. The
    // waiter is then woken with checks_mu_ released.
    pending = std::move(it->second);
    checks_.erase(it);
  }
  pending->answer(std::move(widths));
  return {};
}

void Dashboards::close_check(const std::string& id) {
  std::shared_ptr<PendingCheck> pending;
  {
    std::lock_guard lock(checks_mu_);
    auto it = checks_.find(id);
    if (it == checks_.end()) return;
    pending = std::move(it->second);
    checks_.erase(it);
  }
  pending->close();
}

size_t Dashboards::waiting_checks() const {
  std::lock_guard lock(checks_mu_);
  return checks_.size();
}

void Dashboards::set_layout_checks(std::shared_ptr<LayoutChecks> checks) {
  std::lock_guard lock(checks_mu_);
  // The first non-null value stays; later calls are ignored.
  if (!layout_checks_) layout_checks_ = std::move(checks);
}

std::shared_ptr<LayoutChecks> Dashboards::layout_checks() const {
  std::lock_guard lock(checks_mu_);
  return layout_checks_;
}

std::string preview_url(std::string_view token) {
  return "qmdash://localhost/" + std::string(token);
}

namespace {

// The path of an absolute URI (scheme://host/path?query#fragment) without
// its query and fragment; a URI with no path gives "/".
std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace

SchemeReply serve_dashboard_preview(const Dashboards* dashboards, std::string_view method,
                                    std::string_view uri) {
  std::string_view token = uri_path(uri);
  while (token.starts_with('/')) token.remove_prefix(1);
  SchemeReply reply;
  reply.headers = {{"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}};
  std::optional<Dashboards::Served> served;
  // A null registry, another method and an unknown token all give the same 404.
  if (dashboards != nullptr && method == "GET") served = dashboards->find_page(token);
  if (!served) {
    reply.status = 404;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.body = "This dashboard preview has closed.";
    return reply;
  }
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  if (served->with_policy) {
    reply.headers.emplace_back("Content-Security-Policy",
                               tools::dashboard::preview_csp(kPreviewFrameAncestors));
  }
  // Copied with no lock held; the shared page outlives a release meanwhile.
  reply.body = *served->page;
  return reply;
}

Result<PreviewPage, std::string> load_dashboard_preview(store::Store& store,
                                                        const std::string& root,
                                                        const std::string& path) {
  namespace dash = tools::dashboard;
  auto name = dash::dashboard_name_from_path(path);
  if (!name) return Err(std::string("Not a dashboard"));
  std::error_code code;
  const auto canonical = std::filesystem::canonical(root, code);
  if (code || root.empty()) return Err(std::string("Project folder is unavailable"));
  const std::string folder = canonical.string();
  auto config = tools::load_project_config(folder);
  if (!config) return Err(text_with_cause(config.error()));
  auto data = dash::read_dashboard_data(folder, *name);
  if (!data) {
    return Err("This dashboard can't be shown (" + text_with_cause(data.error()) +
               "). Ask Quenmoor to fix it, or use Show in folder.");
  }
  // The state is looked up by the project id from the config together with the dashboard name, so
  // the config must load first.
  auto state = dash::load_dashboard_state(store, config->id, *name);
  if (!state) return Err(state.error().headline());
  auto checked = dash::check_dashboard_template(data->html);
  if (!checked) return Err(text_with_cause(checked.error()));
  auto page = dash::assemble_dashboard_page(*checked, data->data, state->data_as_of);
  if (!page) return Err(text_with_cause(page.error()));
  // The state's data_as_of goes into the assembled page above, so the state can be moved only
  // here.
  return PreviewPage{*name, std::move(*page), std::move(*state),
                     dash::extract_page_title(data->html), config->id};
}

namespace {

// Copies just three keys of each finding, in this order, and leaves out those missing; an entry
// that isn't an object becomes an empty object. Dumping with replace turns invalid UTF-8 into
// U+FFFD, where the default would throw.
OrderedJson findings_json(const Json& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& finding : list) {
    OrderedJson f = OrderedJson::object();
    for (const char* key : {"width", "selector", "detail"}) {
      if (finding.contains(key))
        f[key] =
            OrderedJson::parse(finding[key].dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

OrderedJson layout_result_json(const Json& result) {
  OrderedJson out = OrderedJson::object();
  for (const char* key : {"checked", "publishable", "blocking", "warnings", "message"}) {
    if (!result.contains(key)) continue;
    if (result[key].is_array())
      out[key] = findings_json(result[key]);
    else
      out[key] =
          OrderedJson::parse(result[key].dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

OrderedJson register_dashboard_preview(Dashboards& dashboards, PreviewPage preview) {
  // The stored result is looked up against the page text, and the size taken, before the page is
  // moved into the registry.
  std::optional<Json> layout = tools::dashboard::stored_layout_result(preview.state, preview.page);
  const size_t bytes = preview.page.size();
  std::string token = dashboards.register_counted_page(std::move(preview.page));
  OrderedJson out = OrderedJson::object();
  out["name"] = preview.name;
  out["title"] = preview.title ? *preview.title : preview.name;
  out["url"] = preview_url(token);
  out["token"] = token;
  out["bytes"] = bytes;
  out["data_as_of"] =
      preview.state.data_as_of ? OrderedJson(*preview.state.data_as_of) : OrderedJson(nullptr);
  out["layout"] = layout ? layout_result_json(*layout) : OrderedJson(nullptr);
  return out;
}

}  // namespace qm::desktop
