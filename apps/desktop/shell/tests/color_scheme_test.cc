// Which scheme the page shows, from the page's choice, the portal's value
// and GTK's theme name.
#include "color_scheme.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

using S = Scheme;

TEST(ColorScheme, PortalValues) {
  // 0 and the values outside 1 and 2 give no scheme rather than a default, which leaves the
  // decision to the next source.
  EXPECT_EQ(portal_scheme(0), std::nullopt);
  EXPECT_EQ(portal_scheme(1), S::dark);
  EXPECT_EQ(portal_scheme(2), S::light);
  EXPECT_EQ(portal_scheme(3), std::nullopt);
  EXPECT_EQ(portal_scheme(0xffffffffu), std::nullopt);
}

TEST(ColorScheme, GtkThemeNames) {
  struct Case {
    const char* name;
    S scheme;
    const char* light;
  };
  // A dark variant needs a separator, one of "-", ":" or "_", then "dark" in either case, at the
  // end of a name that has something before it. "Darkly" has no such ending, so it stays light and
  // keeps its name.
  const Case cases[] = {
      {"Adwaita", S::light, "Adwaita"},
      {"Adwaita-dark", S::dark, "Adwaita"},
      {"Yaru:dark", S::dark, "Yaru"},
      {"Materia_Dark", S::dark, "Materia"},
      {"Arc-Dark", S::dark, "Arc"},
      {"Darkly", S::light, "Darkly"},
      {"-dark", S::light, "-dark"},  // a suffix alone names no variant
      {"", S::light, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme_scheme(c.name), c.scheme) << c.name;
    EXPECT_EQ(light_theme_name(c.name), c.light) << c.name;
  }
}

TEST(ColorScheme, PageChoiceThenPortalThenGtk) {
  struct Case {
    std::optional<S> page, portal;
    S gtk, shown;
  };
  // GTK decides only when page and portal are both empty. In the last two rows the page stands
  // alone against the other two and still wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, S::light, S::light},
      {std::nullopt, std::nullopt, S::dark, S::dark},
      {std::nullopt, S::dark, S::light, S::dark},
      {std::nullopt, S::light, S::dark, S::light},
      {S::light, S::dark, S::dark, S::light},
      {S::dark, S::light, S::light, S::dark},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_scheme(c.page, c.portal, c.gtk), c.shown);
  EXPECT_STREQ(scheme_name(S::dark), "dark");
  EXPECT_STREQ(scheme_name(S::light), "light");
}

}  // namespace
}  // namespace qm::desktop
