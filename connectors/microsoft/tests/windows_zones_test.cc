// The Windows-to-IANA table against the system's zone database: every row
// both ways, the lookups' trimming and letter case, and names that only
// the database's links know.
#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <set>
#include <sstream>

#include "connectors_microsoft/windows_zones.h"

namespace qm::connectors::microsoft::windows_zones_test {
namespace {

// Walks the table in both directions: a row's IANA name must load from the zone database, its
// Windows name must lead to that IANA name, and the loaded zone must lead back to the Windows
// name.
TEST(WindowsZoneTable, EveryRowRoundTripsAndNamesAZoneOfTheSystem) {
  std::set<std::string_view> windows, iana;
  for (const auto& row : kWindowsZones) {
    SCOPED_TRACE(std::string(row.windows));
    // insert reports false for a repeat. A name in two rows, on either side, would leave one of
    // them unable to round-trip.
    EXPECT_TRUE(windows.insert(row.windows).second);
    EXPECT_TRUE(iana.insert(row.iana).second);
    auto zone = find_iana_zone(row.iana);
    // The assertion leaves the test here, so the dereferences below never touch an empty optional.
    ASSERT_TRUE(zone);
    EXPECT_NE(zone->zone, nullptr);
    auto found = zone_from_windows_name(row.windows);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, row.iana);
    EXPECT_EQ(windows_name_of_zone(*zone), std::string(row.windows));
  }
  // Names are unique, so this is the row count; adding or removing a row means changing it.
  EXPECT_EQ(windows.size(), 139u);
}

TEST(WindowsZoneTable, NamesAsGraphGivesThem) {
  struct Case {
    std::string text;
    std::optional<std::string> zone;
  };
  // Windows names match in any letter case, IANA names only as spelled: "europe/berlin" finds
  // nothing. Trimming covers non-ASCII white space too, here U+00A0 and U+2003 in UTF-8. Etc names
  // count their sign the other way round, so "UTC+12" is "Etc/GMT-12".
  const std::vector<Case> cases = {
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"pacific standard time", "America/Los_Angeles"},
      {"  Pacific Standard Time\t", "America/Los_Angeles"},
      {"\xC2\xA0Pacific Standard Time\xE2\x80\x83", "America/Los_Angeles"},
      {"UTC", "Etc/UTC"},
      {"UTC+12", "Etc/GMT-12"},
      {"UTC-11", "Etc/GMT+11"},
      {"Pacific Standard Time (Mexico)", "America/Tijuana"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"Asia/Calcutta", "Asia/Calcutta"},
      {"europe/berlin", std::nullopt},
      {"Pacific Standard", std::nullopt},
      {"Mars Standard Time", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {std::string(5000, 'A'), std::nullopt},
  };
  for (const auto& each : cases) {
    // Cut to 40 bytes so the 5000-character case does not flood a failure message.
    SCOPED_TRACE(each.text.substr(0, 40));
    auto got = zone_from_windows_name(each.text);
    // Once both sides agree on presence, a found zone means the expected one can be dereferenced.
    ASSERT_EQ(got.has_value(), each.zone.has_value());
    if (got) {
      EXPECT_EQ(got->name, *each.zone);
    }
  }
}

TEST(WindowsZoneTable, ZonesByTheirOwnNames) {
  struct Case {
    const char* zone;
    std::optional<std::string> windows;
  };
  const std::vector<Case> cases = {
      {"America/Los_Angeles", "Pacific Standard Time"},
      {"Europe/Berlin", "W. Europe Standard Time"},
      {"Etc/UTC", "UTC"},
      {"Etc/GMT-12", "UTC+12"},
      {"Europe/Vienna", std::nullopt},
      // Links: the zone they stand for has a row, they have none.
      {"Asia/Calcutta", std::nullopt},
      {"UTC", std::nullopt},
      {"US/Pacific", std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.zone);
    auto zone = find_iana_zone(each.zone);
    ASSERT_TRUE(zone);
    // A link keeps the name it was asked by: "US/Pacific" does not turn into
    // "America/Los_Angeles".
    EXPECT_EQ(zone->name, each.zone);
    EXPECT_EQ(windows_name_of_zone(*zone), each.windows);
  }
  EXPECT_FALSE(find_iana_zone("Nowhere/Special"));
  EXPECT_FALSE(find_iana_zone(""));
}

// A zone without a row of its own goes by a row whose clock is the same
// around the time asked about; only such a row will do.
TEST(WindowsZoneTable, ZonesWithoutARowGoByOneWithTheSameClock) {
  struct Case {
    const char* zone;
    const char* at;
    std::optional<std::string> windows;
  };
  // Troll is at UTC+0 on this date, as the "Etc/UTC" row is, yet gets no name: its summer clock
  // jumps two hours, so an equal offset on the day is not enough.
  const std::vector<Case> cases = {
      {"Europe/Berlin", "2025-03-03", "W. Europe Standard Time"},
      {"Europe/Vienna", "2025-03-03", "W. Europe Standard Time"},
      {"Europe/Amsterdam", "2025-07-01", "W. Europe Standard Time"},
      {"America/Detroit", "2025-03-03", "Eastern Standard Time"},
      {"Asia/Calcutta", "2025-03-03", "India Standard Time"},
      {"Antarctica/Troll", "2025-03-03", std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.zone);
    auto zone = find_iana_zone(each.zone);
    ASSERT_TRUE(zone);
    std::istringstream in(each.at);
    date::sys_days day;
    in >> date::parse("%Y-%m-%d", day);
    // A mistyped date would otherwise leave the day at the 1970 epoch and test the wrong time.
    ASSERT_FALSE(in.fail());
    EXPECT_EQ(windows_name_for_clock(*zone, day), each.windows);
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::windows_zones_test
