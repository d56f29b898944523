// GTK started without GL in this process: the environment handed back to
// what it was (what a child process started afterwards receives), EGL left
// with no vendor here whatever the environment says later, and GDK refusing
// GL on a private display. GTK and libglvnd read their settings once per
// process, so the cases run in order in one test.
#include "window_gl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "private_x.h"

namespace qm::desktop {
namespace {

constexpr const char* kGdkGlName = "GDK_GL";
constexpr const char* kEglVendorsName = "__EGL_VENDOR_LIBRARY_FILENAMES";

std::optional<std::string> env_now(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// What a child started now sees of `name`: "unset", or its value.
std::string seen_by_child(const char* name) {
  const std::string script = std::string("printf %s \"${") + name + "-unset}\"";
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &out, nullptr, &status, nullptr)) {
    return "(not started)";
  }
  std::string seen = out != nullptr ? out : "";
  g_free(out);
  return seen;
}

using testing::PrivateX;

// Whether an EGL vendor library (libEGL_<vendor>.so) is mapped here.
bool egl_vendor_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libEGL_") != std::string::npos) return true;
  }
  return false;
}

TEST(GtkWithoutGl, EnvironmentHandedBackAndNoGlInThisProcess) {
  PrivateX x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ASSERT_FALSE(egl_vendor_mapped());

  // Whatever the user had set comes back as it was, and children see it.
  struct Case {
    const char* gdk_gl;
    const char* egl_vendors;
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"gles", "/usr/share/glvnd/egl_vendor.d/50_mesa.json"},
      {"", ""},
      {nullptr, "/nowhere.json"},
  };
  bool first = true;
  for (const auto& c : cases) {
    put_env(kGdkGlName, c.gdk_gl);
    put_env(kEglVendorsName, c.egl_vendors);
    const bool opened = init_gtk_without_gl();
    if (first) {
      EXPECT_TRUE(opened);
    }
    first = false;
    const std::string label = std::string(c.gdk_gl ? c.gdk_gl : "unset") + " / " +
                              (c.egl_vendors ? c.egl_vendors : "unset");
    EXPECT_EQ(env_now(kGdkGlName), c.gdk_gl ? std::optional<std::string>(c.gdk_gl) : std::nullopt)
        << label;
    EXPECT_EQ(env_now(kEglVendorsName),
              c.egl_vendors ? std::optional<std::string>(c.egl_vendors) : std::nullopt)
        << label;
    EXPECT_EQ(seen_by_child(kGdkGlName), c.gdk_gl ? c.gdk_gl : "unset") << label;
    EXPECT_EQ(seen_by_child(kEglVendorsName), c.egl_vendors ? c.egl_vendors : "unset") << label;
  }
  put_env(kGdkGlName, nullptr);
  put_env(kEglVendorsName, nullptr);

  // EGL here has no vendor, though the environment names the system's
  // folders again: the surfaceless platform needs no display server.
  void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (egl != nullptr) {
    using GetPlatformDisplay = void* (*)(unsigned, void*, const intptr_t*);
    auto get = reinterpret_cast<GetPlatformDisplay>(dlsym(egl, "eglGetPlatformDisplay"));
    ASSERT_NE(get, nullptr);
    constexpr unsigned kSurfaceless = 0x31DD;  // EGL_PLATFORM_SURFACELESS_MESA
    EXPECT_EQ(get(kSurfaceless, nullptr, nullptr), nullptr);
    EXPECT_FALSE(egl_vendor_mapped());
  }

  // And GDK makes no GL context for a window.
  GdkWindowAttr attributes{};
  attributes.width = 10;
  attributes.height = 10;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  ASSERT_NE(window, nullptr);
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(window, &error);
  EXPECT_EQ(context, nullptr);
  if (context != nullptr) g_object_unref(context);
  if (error != nullptr) g_error_free(error);
  gdk_window_destroy(window);
}

}  // namespace
}  // namespace qm::desktop
