#include "desktop/previews/dashboards.h"

#include <algorithm>

#include "base/uuid.h"

namespace qm::desktop {

std::string Dashboards::add_preview(std::string page) {
  std::string token = Uuid::random().text();
  std::lock_guard lock(mu_);
  previews_.emplace(token, std::move(page));
  order_.push_back(token);
  while (order_.size() > kMaxPreviews) {
    previews_.erase(order_.front());
    order_.pop_front();
  }
  return token;
}

std::optional<std::string> Dashboards::preview_page(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = previews_.find(token);
  if (it == previews_.end()) return std::nullopt;
  return it->second;
}

void Dashboards::release_preview(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = previews_.find(token);
  if (it != previews_.end()) previews_.erase(it);
  std::erase_if(order_, [&](const std::string& t) { return t == token; });
}

std::future<Json> Dashboards::wait_for_layout_check(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& promise = checks_[id];
  promise = std::promise<Json>();
  return promise.get_future();
}

void Dashboards::abandon_layout_check(const std::string& id) {
  std::lock_guard lock(mu_);
  checks_.erase(id);
}

Result<void, std::string> Dashboards::finish_layout_check(const std::string& id, Json widths) {
  std::promise<Json> promise;
  {
    std::lock_guard lock(mu_);
    auto it = checks_.find(id);
    if (it == checks_.end()) return Err(std::string("That layout check is no longer waiting"));
    promise = std::move(it->second);
    checks_.erase(it);
  }
  promise.set_value(std::move(widths));
  return {};
}

SchemeReply serve_dashboard_preview(const Dashboards* dashboards, std::string_view uri) {
  // The token is the first path segment after the host.
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  auto end = rest.find_first_of("/?#");
  std::string_view token = rest.substr(0, end);
  if (dashboards != nullptr && !token.empty()) {
    if (auto page = dashboards->preview_page(token)) {
      return {200, "text/html; charset=utf-8", std::move(*page)};
    }
  }
  return {404, "text/plain; charset=utf-8", "This dashboard preview has closed."};
}

}  // namespace qm::desktop
