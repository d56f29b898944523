// The page's colour scheme follows the desktop's Settings portal, here a
// fake one on the private session bus, without reloading; the page's own
// choice overrides it until the page follows the desktop again.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalXml = R"XML(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// org.freedesktop.portal.Desktop with the Settings interface and nothing but
// the appearance's color-scheme, served on its own thread. With `legacy` it
// answers only Read, as portals before version 2 do.
class FakePortal {
 public:
  FakePortal(const std::string& bus_address, uint32_t scheme, bool legacy = false)
      : scheme_(scheme), legacy_(legacy) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) throw std::runtime_error(error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::method_call, nullptr, nullptr, {}};
    object_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned == nullptr) throw std::runtime_error(error->message);
    g_variant_unref(owned);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void set_scheme(uint32_t scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  int reads() const { return reads_.load(); }

 private:
  static void method_call(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant* params, GDBusMethodInvocation* call,
                          gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const char* ns = nullptr;
    const char* key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    const bool known =
        g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0;
    const bool one = g_strcmp0(method, "ReadOne") == 0;
    if (one && self->legacy_) {
      return g_dbus_method_invocation_return_dbus_error(
          call, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
    }
    if (!known) {
      return g_dbus_method_invocation_return_dbus_error(
          call, "org.freedesktop.portal.Error.NotFound", "not found");
    }
    ++self->reads_;
    GVariant* value = g_variant_new_uint32(self->scheme_.load());
    // Read wraps the value in one more variant than ReadOne.
    if (!one) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }

  std::atomic<uint32_t> scheme_;
  std::atomic<int> reads_{0};
  bool legacy_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
};

constexpr const char* kDark = "return matchMedia('(prefers-color-scheme: dark)').matches;";
constexpr const char* kLight = "return !matchMedia('(prefers-color-scheme: dark)').matches;";
// The page's own dark paper (#141110), as its style sheet draws the body.
constexpr const char* kDarkPaper =
    "return getComputedStyle(document.body).backgroundColor === 'rgb(20, 17, 16)';";
constexpr const char* kLightPaper =
    "return getComputedStyle(document.body).backgroundColor !== 'rgb(20, 17, 16)';";

// The page's setting as the store holds it, once the page's write is done.
Json stored_appearance(WebDriverSession& s) {
  Json got;
  for (int i = 0; i < 50; ++i) {
    got = s.execute_async(
        "const d = arguments[0]; __QM__.invoke('state_get', {key: 'settings.appearance'}).then(d, "
        "e => d(String(e)));");
    if (got == "light") break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

Json shown_theme(WebDriverSession& s) {
  return s.execute_async(
      "const d = arguments[0]; __QM__.invoke('core:window|theme').then(d, e => d(String(e)));");
}

TEST(DesktopAppearance, FollowsThePortalWithoutReloadAndThePageChoiceOverridesIt) {
  DesktopEnvironment env(/*with_keyring=*/false);
  FakePortal portal(env.env()["DBUS_SESSION_BUS_ADDRESS"], 1);
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until(kDark, 10000ms)) << "the portal's dark preference at start";
  EXPECT_GE(portal.reads(), 1);
  EXPECT_EQ(shown_theme(s), "dark");
  EXPECT_TRUE(s.wait_until(kDarkPaper, 5000ms))
      << s.execute("return getComputedStyle(document.body).backgroundColor;");
  // A mark that a reload would lose.
  s.execute("window.__sameDocument = true; return true;");

  portal.set_scheme(2);
  EXPECT_TRUE(s.wait_until(kLight, 5000ms)) << "the portal turned light";
  EXPECT_TRUE(s.wait_until(kLightPaper, 5000ms));
  portal.set_scheme(1);
  EXPECT_TRUE(s.wait_until(kDark, 5000ms)) << "the portal turned dark";
  portal.set_scheme(0);
  EXPECT_TRUE(s.wait_until(kLight, 5000ms)) << "no preference: GTK's light theme";
  portal.set_scheme(1);
  EXPECT_TRUE(s.wait_until(kDark, 5000ms));

  // The page's choice wins over the desktop's until it follows again.
  EXPECT_EQ(set_theme(s, "light"), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(s.wait_until(kLight, 5000ms));
  portal.set_scheme(2);
  portal.set_scheme(1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.execute(kLight), true) << "the desktop turned dark under the page's own choice";
  EXPECT_EQ(s.execute(kLightPaper), true);
  EXPECT_EQ(shown_theme(s), "light");
  EXPECT_EQ(set_theme(s, nullptr), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(s.wait_until(kDark, 5000ms)) << "following the desktop again";
  EXPECT_TRUE(s.wait_until(kDarkPaper, 5000ms));
  EXPECT_EQ(set_theme(s, "sepia"), (Json{{"error", "unknown theme \"sepia\""}}));

  EXPECT_EQ(s.execute("return window.__sameDocument === true;"), true) << "the page reloaded";
}

// Appearance › Light in the page's own Settings, under the desktop's dark:
// the scheme turns at once, and comes back when the page starts again from
// the store alone (the shell following the desktop again and the page's local
// copy gone). The choice is kept in the store, which needs the private
// keyring: without one the bus would start the system's keyring, whose
// first-use prompt nobody answers, and the page would wait at its store gate.
TEST(DesktopAppearance, LightChosenInSettingsWinsOverTheDesktopAndComesBackFromTheStore) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakePortal portal(env.env()["DBUS_SESSION_BUS_ADDRESS"], 1);
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until(kDark, 10000ms)) << "the portal's dark preference at start";
  s.execute("window.__sameDocument = true; return true;");

  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 20000ms))
      << s.execute(
             "return [document.body.dataset.ready || 'unset', document.body.innerText.slice(0, "
             "600)];");
  s.press(",", kControl);
  ASSERT_TRUE(s.click_when_there("#modal [data-section='appearance']"));
  // A plain start without account settings: no sign-in screen, account
  // banner or Account section.
  EXPECT_FALSE(
      s.execute("return !!document.querySelector(\"#modal [data-section='account'], #signIn, "
                "#accountBanner:not([hidden]), #accountNotice:not([hidden])\");"));
  ASSERT_TRUE(s.click_when_there("#modal [data-theme-choice='light']"));
  EXPECT_TRUE(s.wait_until(kLight, 5000ms)) << "Light chosen in the page";
  EXPECT_TRUE(s.wait_until(kLightPaper, 5000ms));
  EXPECT_EQ(shown_theme(s), "light");
  EXPECT_EQ(
      s.execute(
          "return "
          "document.querySelector(\"[data-theme-choice='light']\").getAttribute('aria-checked');"),
      "true");
  EXPECT_EQ(stored_appearance(s), "light");
  EXPECT_EQ(set_theme(s, nullptr), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(s.wait_until(kDark, 5000ms));
  // The reload waits for the script to have answered.
  s.execute("localStorage.clear(); setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(s.wait_until(
      "return document.body.dataset.ready === 'ready' && !window.__sameDocument;", 30000ms));
  EXPECT_TRUE(s.wait_until(kLight, 5000ms)) << "Light again after the page started again";
  EXPECT_TRUE(s.wait_until(kLightPaper, 5000ms));
  EXPECT_EQ(shown_theme(s), "light");
  // System follows the desktop again.
  s.press(",", kControl);
  ASSERT_TRUE(s.click_when_there("#modal [data-section='appearance']"));
  ASSERT_TRUE(s.click_when_there("#modal [data-theme-choice='system']"));
  EXPECT_TRUE(s.wait_until(kDark, 5000ms)) << "System chosen: the desktop's dark";
  EXPECT_EQ(shown_theme(s), "dark");
}

TEST(DesktopAppearance, AnOlderPortalIsReadToo) {
  DesktopEnvironment env(/*with_keyring=*/false);
  FakePortal portal(env.env()["DBUS_SESSION_BUS_ADDRESS"], 1, /*legacy=*/true);
  WebDriverSession s(env, {});
  EXPECT_TRUE(s.wait_until(kDark, 10000ms));
}

TEST(DesktopAppearance, WithoutAPortalGtksThemeDecides) {
  DesktopEnvironment env(/*with_keyring=*/false);
  std::filesystem::create_directories(env.home() / "config" / "gtk-3.0");
  std::ofstream(env.home() / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-theme-name=Adwaita-dark\n";
  WebDriverSession s(env, {});
  EXPECT_TRUE(s.wait_until(kDark, 10000ms));
  EXPECT_EQ(set_theme(s, "light"), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(s.wait_until(kLight, 5000ms)) << "light chosen under a dark GTK theme";
}

}  // namespace
}  // namespace qm::testing
