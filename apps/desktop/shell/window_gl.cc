#include "window_gl.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::desktop {
namespace {

constexpr const char* kGdkGl = "GDK_GL";
// libglvnd takes this list of vendor files instead of its folders; an
// empty one means no vendor at all.
constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";

// One variable set for a while and then given back its former value.
class EnvFor {
 public:
  EnvFor(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;
  const std::optional<std::string>& old() const { return old_; }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// libglvnd reads its vendors once, on the first call that needs them; the
// client extensions are such a call. Later calls (WebKit's) find the list
// as it was read then, whatever the environment says by then. Mesa's own
// libEGL, where there is no libglvnd, loads no driver for this call.
void read_egl_vendors_now() {
  void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(void*, int);
  constexpr int kEglExtensions = 0x3055;  // EGL_EXTENSIONS
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
    query(nullptr, kEglExtensions);  // EGL_NO_DISPLAY: the client extensions
  }
  // Kept open: the library is WebKit's too, and its vendor list must stay.
}

}  // namespace

bool init_gtk_without_gl() {
  {
    const EnvFor no_vendors(kEglVendors, "");
    read_egl_vendors_now();
  }
  // GDK reads its GL flags once, in gtk_init; flags a user set stay, with
  // "disable" added.
  const char* user_flags = std::getenv(kGdkGl);
  const EnvFor gl_off(kGdkGl, user_flags != nullptr && *user_flags != '\0'
                                  ? std::string(user_flags) + ",disable"
                                  : std::string("disable"));
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

}  // namespace qm::desktop
