/*
 * Translates between Windows time zone names and IANA zones, using a fixed table together with the
 * time zone database of the date library. Going in, zone_from_windows_name searches the table and
 * then tries the text as an IANA name. Going out, windows_name_of_zone needs the exact IANA name
 * in a row, and windows_name_for_clock falls back to a row whose clock behaves alike around a
 * given instant. Every zone taken from the table passes through find_iana_zone, so a row the
 * installed database does not know yields no zone.
 */
#include "connectors_microsoft/windows_zones.h"

#include <date/tz.h>

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::connectors::microsoft {

// Row order matters: windows_name_for_clock returns the first row whose clock agrees, so moving a
// row can change the name it gives. The Etc zones count their sign the other way round, which is
// why "UTC-11" stands beside "Etc/GMT+11" and "UTC+12" beside "Etc/GMT-12". More rows than
// kWindowsZoneRows do not compile, but fewer do, and leave blank rows at the end; change the count
// along with the table.
const std::array<WindowsZoneRow, kWindowsZoneRows> kWindowsZones = {{
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"UTC-11", "Etc/GMT+11"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Marquesas Standard Time", "Pacific/Marquesas"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"UTC-09", "Etc/GMT+9"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"UTC-08", "Etc/GMT+8"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
    {"Mountain Standard Time", "America/Denver"},
    {"Yukon Standard Time", "America/Whitehorse"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Standard Time", "America/Chicago"},
    {"Easter Island Standard Time", "Pacific/Easter"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Canada Central Standard Time", "America/Regina"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"Eastern Standard Time (Mexico)", "America/Cancun"},
    {"Eastern Standard Time", "America/New_York"},
    {"Haiti Standard Time", "America/Port-au-Prince"},
    {"Cuba Standard Time", "America/Havana"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"Turks And Caicos Standard Time", "America/Grand_Turk"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Greenland Standard Time", "America/Nuuk"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Magallanes Standard Time", "America/Punta_Arenas"},
    {"Saint Pierre Standard Time", "America/Miquelon"},
    {"Bahia Standard Time", "America/Bahia"},
    {"UTC-02", "Etc/GMT+2"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"UTC", "Etc/UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Sao Tome Standard Time", "Africa/Sao_Tome"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Syria Standard Time", "Asia/Damascus"},
    {"West Bank Standard Time", "Asia/Hebron"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"South Sudan Standard Time", "Africa/Juba"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"Sudan Standard Time", "Africa/Khartoum"},
    {"Libya Standard Time", "Africa/Tripoli"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"Volgograd Standard Time", "Europe/Volgograd"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Astrakhan Standard Time", "Europe/Astrakhan"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Russia Time Zone 3", "Europe/Samara"},
    {"Mauritius Standard Time", "Indian/Mauritius"},
    {"Saratov Standard Time", "Europe/Saratov"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"Central Asia Standard Time", "Asia/Bishkek"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Omsk Standard Time", "Asia/Omsk"},
    {"Myanmar Standard Time", "Asia/Yangon"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Altai Standard Time", "Asia/Barnaul"},
    {"W. Mongolia Standard Time", "Asia/Hovd"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Tomsk Standard Time", "Asia/Tomsk"},
    {"China Standard Time", "Asia/Shanghai"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
    {"Aus Central W. Standard Time", "Australia/Eucla"},
    {"Transbaikal Standard Time", "Asia/Chita"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"North Korea Standard Time", "Asia/Pyongyang"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"Bougainville Standard Time", "Pacific/Bougainville"},
    {"Russia Time Zone 10", "Asia/Srednekolymsk"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Norfolk Standard Time", "Pacific/Norfolk"},
    {"Sakhalin Standard Time", "Asia/Sakhalin"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Russia Time Zone 11", "Asia/Kamchatka"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"UTC+12", "Etc/GMT-12"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"Chatham Islands Standard Time", "Pacific/Chatham"},
    {"UTC+13", "Etc/GMT-13"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Line Islands Standard Time", "Pacific/Kiritimati"},
}};

// Turns the library's exceptions into an empty result, so callers can probe names freely. The
// result keeps the name as it was asked for, even where the library resolves an alias to another
// zone, and a pointer to a zone that the library's database owns.
std::optional<IanaZone> find_iana_zone(std::string_view name) {
  // No IANA name is longer; a long text is never worth a lookup.
  if (name.empty() || name.size() > 64) return std::nullopt;
  try {
    // An unknown name throws here rather than giving null, and so can loading the database on
    // first use; both end in the catch below.
    const date::time_zone* zone = date::locate_zone(name);
    if (!zone) return std::nullopt;
    return IanaZone{std::string(name), zone};
  } catch (...) {
    return std::nullopt;
  }
}

// " pacific standard time " is trimmed, matches its row without regard to case and gives
// America/Los_Angeles. "Europe/Paris" matches no Windows name and is found by the last lookup
// instead, so callers may pass either kind of name.
std::optional<IanaZone> zone_from_windows_name(std::string_view name) {
  const std::string_view trimmed = unicode::trim_white_space(name);
  for (const auto& row : kWindowsZones) {
    if (row.windows.size() != trimmed.size() || !ascii_iequals(row.windows, trimmed)) continue;
    if (auto zone = find_iana_zone(row.iana)) return zone;
    // The name has been found, so no later row is worth trying. If the database lacks the row's
    // zone, the text itself still gets its chance below, which can help for a name such as "UTC"
    // that is valid in both systems.
    break;
  }
  return find_iana_zone(trimmed);
}

// Compares the IANA name exactly, case included, and does not follow aliases: "Asia/Calcutta"
// finds nothing here although the table has "Asia/Kolkata". Such names are left to
// windows_name_for_clock.
std::optional<std::string> windows_name_of_zone(const IanaZone& zone) {
  for (const auto& row : kWindowsZones) {
    // The database is asked as well, so that a name is given only if zone_from_windows_name can
    // turn it back into this zone.
    if (row.iana == zone.name && find_iana_zone(row.iana)) return std::string(row.windows);
  }
  return std::nullopt;
}

namespace {

// Whether two zones' clocks agree from `from` to `to`: each stretch of one
// offset begins and ends at the same instants in both.
bool same_clock(const date::time_zone& a, const date::time_zone& b, date::sys_seconds from,
                date::sys_seconds to) {
  date::sys_seconds at = from;
  // Steps from one clock change to the next instead of sampling instants, so no change in between
  // is missed and the loop runs once per stretch. An empty or reversed range agrees without any
  // lookup.
  while (at < to) {
    const auto one = a.get_info(at);
    const auto other = b.get_info(at);
    // Equal offsets alone are not enough: in January New York and Cancun are both five hours
    // behind UTC, but New York's stretch ends in March and Cancun's does not. The end of the last
    // stretch is compared even when it lies beyond `to`. Abbreviations are not compared.
    if (one.offset != other.offset || one.end != other.end) return false;
    // The ends were just found equal, so the next lookup starts a new stretch in both zones, and
    // always later than the one before.
    at = one.end;
  }
  return true;
}

}  // namespace

// Finds a Windows name for zones that have no row of their own. For a present-day instant
// Europe/Vienna gives "W. Europe Standard Time", because Europe/Berlin is the first row that keeps
// the same clock. The answer holds for the time around `at` only; another instant may give another
// name, or none.
std::optional<std::string> windows_name_for_clock(const IanaZone& zone,
                                                  std::chrono::sys_seconds at) {
  // A zone's own row wins before clocks are compared. Otherwise Europe/Paris would come out under
  // Berlin's earlier row instead of as "Romance Standard Time".
  if (auto own = windows_name_of_zone(zone)) return own;
  // The lookup above needs only the name, so a zone without a database entry gets this far; the
  // comparison below dereferences the pointer.
  if (!zone.zone) return std::nullopt;
  // The length of a leap year, so that each side of the instant covers a full round of seasonal
  // clock changes. The clocks must therefore agree over 732 days.
  constexpr auto kYear = std::chrono::days(366);
  const date::sys_seconds around{at.time_since_epoch()};
  // Surrounds the whole search: if a lookup throws, the remaining rows are not tried either.
  try {
    for (const auto& row : kWindowsZones) {
      const auto candidate = find_iana_zone(row.iana);
      // A row missing from the database gives no candidate and is skipped, so the search goes on
      // with the next one.
      if (candidate && same_clock(*zone.zone, *candidate->zone, around - kYear, around + kYear))
        return std::string(row.windows);
    }
  } catch (...) {
    // The database could not answer for these instants: no name.
  }
  return std::nullopt;
}

}  // namespace qm::connectors::microsoft
