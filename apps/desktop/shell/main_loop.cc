/*
 * Hands work to GLib's default main context, and wraps two small lookups: bytes to base64 text,
 * and a symlink to a path.
 */
#include "main_loop.h"

#include <glib.h>

#include <filesystem>

namespace qm::desktop {

void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // GLib calls the destroy notify after the single run, so the heap copy lives until queued work
  // is done.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string base64(const uint8_t* data, size_t size) {
  gchar* text = g_base64_encode(data, size);
  std::string out(text);
  g_free(text);
  return out;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace qm::desktop
