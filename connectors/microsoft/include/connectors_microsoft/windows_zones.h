// The link between the time-zone names Microsoft Graph speaks (Windows
// names: "Pacific Standard Time", "W. Europe Standard Time") and the zones
// of the IANA database that the rest of Quenmoor uses. Graph's names appear
// only at Graph's boundary: in a mailbox's settings, in each event time, in
// the zone preference of a request and in the times of a new event.
//
// A zone found here keeps the IANA name it was found under: the system's
// database may resolve a link (Asia/Calcutta) to the zone it stands for
// (Asia/Kolkata), but the two are different names and only the table's own
// name has a row. Pure functions over a constant table and the system's
// zone database; any thread; none throws.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace qm::connectors::microsoft {

struct WindowsZoneRow {
  std::string_view windows;
  std::string_view iana;
};

inline constexpr size_t kWindowsZoneRows = 139;
// Ordered by UTC offset from west to east; neither column holds a name twice.
extern const std::array<WindowsZoneRow, kWindowsZoneRows> kWindowsZones;

// A zone of the system's database and the exact name it was looked up by.
struct IanaZone {
  std::string name;
  const date::time_zone* zone = nullptr;  // never null in a found zone
};

// The zone of exactly this IANA name (letter case matters), when the
// system's database knows it.
std::optional<IanaZone> find_iana_zone(std::string_view name);

// The zone of a name as Graph gives it: the row whose Windows name equals
// the text trimmed of white space (ASCII case ignored), else the trimmed
// text itself as an IANA name (case kept); none when neither is known.
std::optional<IanaZone> zone_from_windows_name(std::string_view name);

// The Windows name of the row whose IANA name is the zone's own name; none
// for a zone without a row (a link name included).
std::optional<std::string> windows_name_of_zone(const IanaZone& zone);

// A Windows name Graph can be given for the zone around `at`: its own
// row's, else that of a row whose zone keeps the same clock (the same
// offsets, changing at the same instants) for a year either side of `at`
// (Europe/Vienna's clock is Europe/Berlin's); none when no row does.
std::optional<std::string> windows_name_for_clock(const IanaZone& zone,
                                                  std::chrono::sys_seconds at);

}  // namespace qm::connectors::microsoft
