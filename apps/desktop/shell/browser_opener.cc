/*
 * Posts the launch to the main loop and blocks the calling thread on a future, turning GIO's
 * answer on one thread into a Result on another.
 */
#include "browser_opener.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "main_loop.h"

namespace qm::desktop {

Result<void, std::string> open_in_default_browser(const std::string& url) {
  // The posted closure shares the promise, so an answer that comes after the wait gave up still
  // has a live one to set.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  on_main([url, done] {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      done->set_value(std::nullopt);
      return;
    }
    std::string text =
        error != nullptr && error->message != nullptr ? error->message : "no handler answered";
    g_clear_error(&error);
    done->set_value(std::move(text));
  });
  // A main loop that has ended never answers: the sign-in must not wait for it.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return Err(std::string("the desktop did not answer"));
  auto failed = answer.get();
  if (failed) return Err(std::move(*failed));
  return {};
}

}  // namespace qm::desktop
