// The scheme applied on a real GTK: what GTK already shows is not set
// again, since every set of the dark preference, even to the value it has,
// makes GTK read its whole theme again. Alone in its executable: GTK starts
// once per process, on a display of its own.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "color_scheme.h"
#include "private_x.h"

namespace qm::desktop {
namespace {

void count(GObject*, GParamSpec*, gpointer counter) { ++*static_cast<int*>(counter); }

TEST(ColorSchemeOnGtk, SetsTheDarkPreferenceOnlyWhenItChanges) {
  testing::PrivateX x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  // No session bus: the portal is not asked, and nothing is started for one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // Nor the accessibility bridge, which keeps what it made at start.
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  int sets = 0;
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(count), &sets);
  const auto dark = [&] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value == TRUE;
  };
  {
    ColorScheme scheme;
    scheme.start();  // light, as GTK shows already
    EXPECT_EQ(scheme.shown(), Scheme::light);
    EXPECT_EQ(sets, 0);
    scheme.set_page_choice(Scheme::dark);
    EXPECT_TRUE(dark());
    EXPECT_EQ(sets, 1);
    scheme.set_page_choice(Scheme::dark);
    EXPECT_EQ(sets, 1);
    scheme.set_page_choice(std::nullopt);
    EXPECT_FALSE(dark());
    EXPECT_EQ(sets, 2);
  }
  // The bus lookup answers (cancelled) on its own thread: let it land.
  bool waited = false;
  g_timeout_add(
      500,
      [](gpointer done) {
        *static_cast<bool*>(done) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  while (!waited) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace
}  // namespace qm::desktop
