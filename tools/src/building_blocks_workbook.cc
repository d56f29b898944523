// Column labels, cell texts and the dashboards' small readers.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/building_blocks_workbook.h"
#include "tools/text.h"

namespace qm::tools {

// Turns a zero-based index into letters, last letter first: 0 is A, 25 is Z, 26 is AA and 702 is
// AAA. For 27, the remainder 1 gives B, then 27 / 26 - 1 = 0 puts A in front, making AB.
std::string column_label(uint64_t index) {
  std::string label;
  uint64_t n = index;
  for (;;) {
    label.insert(label.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) break;
    // The letters have no zero digit, since A stands for 0 in the last place but for 1 in the
    // places before it. Without the minus one, 26 would come out as BA.
    n = n / 26 - 1;
  }
  return label;
}

// Gives the label length of count columns in a row, starting at first: 24 and 4 cover Y, Z, AA and
// AB, so 1, 1, 2, 2.
std::vector<size_t> column_label_widths(uint64_t first, uint64_t count) {
  std::vector<size_t> widths;
  widths.reserve(count);
  for (uint64_t k = 0; k < count; ++k) widths.push_back(column_label(first + k).size());
  return widths;
}

std::string format_cell_value(const CellValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      // Integral values the way a sheet shows them (so -0.0 is "0"); every
      // other value in its shortest round-trip digits, never with an
      // exponent: a reader of the table should not meet "1e+20".
      if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<int64_t>(v));
      }
      char buf[400];  // the fixed form of the largest double has 309 digits
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    std::string operator()(const CellDateTime& d) const {
      char buf[48];
      // Midnight is taken to mean a date without a time. Seconds are not printed but do count in
      // this test, so 00:00:30 shows as the date followed by 00:00.
      if (d.hour == 0 && d.minute == 0 && d.second == 0) {
        std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", d.day, d.month, d.year);
      } else {
        std::snprintf(buf, sizeof buf, "%02u/%02u/%04d %02u:%02u", d.day, d.month, d.year, d.hour,
                      d.minute);
      }
      return buf;
    }
    std::string operator()(const CellIsoText& v) const { return v.text; }
    std::string operator()(const CellError& v) const { return v.code; }
  };
  return std::visit(Visitor{}, value);
}

// The result has at most 32 characters: a text of 32 stays whole, while one of 33 keeps its first
// 31 and gets an ellipsis. Invalid UTF-8 is replaced before counting, so the cut falls between
// characters.
std::string clip_cell_text(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  if (utf8_count(valid) <= 32) return valid;
  return valid.substr(0, utf8_offset_of(valid, 31)) + "\xE2\x80\xA6";
}

// A formula wins over the value and is shown with a leading equals sign. A null or empty formula
// falls back to the value, and a null value is treated as an empty cell and gives an empty text.
std::string cell_display_text(const std::string* formula, const CellValue* value) {
  if (formula != nullptr && !formula->empty()) return clip_cell_text("=" + *formula);
  return clip_cell_text(format_cell_value(value != nullptr ? *value : CellValue{}));
}

std::string cell_display_text(const CellGrid<std::string>& formulas,
                              const CellGrid<CellValue>& values, uint32_t row, uint32_t col) {
  return cell_display_text(formulas.at(row, col), values.at(row, col));
}

// Expands the items in order. The first failure is returned as it is and the items done so far are
// discarded, so a caller gets either a complete array or an error.
Result<Json, std::string> expand_dates_in_array(const Json& array,
                                                std::chrono::year_month_day today,
                                                const DateTokenExpander& expand) {
  Json out = Json::array();
  for (const Json& item : array) {
    auto expanded = expand(item, today);
    if (!expanded) return Err(std::move(expanded).error());
    out.push_back(std::move(expanded).value());
  }
  return out;
}

// Works as expand_dates_in_array does, on member values only; the keys are copied unchanged and
// are not passed to expand.
Result<Json, std::string> expand_dates_in_object(const Json& object,
                                                 std::chrono::year_month_day today,
                                                 const DateTokenExpander& expand) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto expanded = expand(it.value(), today);
    if (!expanded) return Err(std::move(expanded).error());
    out[it.key()] = std::move(expanded).value();
  }
  return out;
}

// Takes the first ten strings. Items of another type are passed over without using up a place, and
// anything but an array gives an empty list.
std::vector<std::string> allowed_values_preview(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (out.size() == 10) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Accepts the name as a plain string or as the single key of an object whose value is null, so
// "agent" and {"agent": null} mean the same.
Result<RefreshMode, std::string> read_refresh_mode(const Json& value) {
  const auto by_name = [](const std::string& name) -> Result<RefreshMode, std::string> {
    if (name == "recipe") return RefreshMode::recipe;
    if (name == "agent") return RefreshMode::agent;
    return Err("unknown variant `" + name + "`, expected `recipe` or `agent`");
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    // This must come before begin() is read: an empty object has no first member.
    if (value.size() != 1)
      return Err(std::string("expected an object with one member, `recipe` or `agent`"));
    auto mode = by_name(value.begin().key());
    if (!mode) return mode;
    if (!value.begin().value().is_null()) {
      return Err("invalid type: " + std::string(json_kind_name(value.begin().value())) +
                 ", expected unit variant");
    }
    return mode;
  }
  return Err("invalid type: " + std::string(json_kind_name(value)) + ", expected enum RefreshMode");
}

// Each error starts with the member name, so the caller can return it as it stands. A number
// stored as floating point is refused, even a whole one such as 3.0.
Result<uint32_t, std::string> read_layout_u32(const Json& value, std::string_view member) {
  const std::string prefix = "`" + std::string(member) + "`: ";
  // Unsigned is tested first because is_number_integer also holds for unsigned numbers, and a
  // value above the int64_t range would turn negative if read as signed.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    return Err(prefix + "invalid value: integer `" + std::to_string(v) + "`, expected u32");
  }
  // A value built in memory holds a whole number as signed even when it is
  // not negative; text read from outside holds it as unsigned.
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v >= 0 && v <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(v);
    return Err(prefix + "invalid value: integer `" + std::to_string(v) + "`, expected u32");
  }
  return Err(prefix + "invalid type: " + std::string(json_kind_name(value)) + ", expected u32");
}

namespace {

// An empty member means that the value as a whole has the wrong type, and the message then has no
// name in front.
std::string layout_type_refusal(std::string_view member, const Json& value,
                                std::string_view wanted) {
  std::string out;
  if (!member.empty()) out += "`" + std::string(member) + "`: ";
  return out + "invalid type: " + std::string(json_kind_name(value)) + ", expected " +
         std::string(wanted);
}

// A missing member and one of the wrong type give different errors. Callers check first that the
// value is an object.
Result<std::string, std::string> layout_text_member(const Json& object, const char* member) {
  const auto found = object.find(member);
  if (found == object.end()) return Err("missing field `" + std::string(member) + "`");
  if (!found->is_string()) return Err(layout_type_refusal(member, *found, "a string"));
  return found->get<std::string>();
}

// The member is optional and gives an empty list when absent. A null is present, though, and is
// refused because it is not an array.
Result<std::vector<LayoutFinding>, std::string> layout_findings_member(const Json& object,
                                                                       const char* member) {
  std::vector<LayoutFinding> out;
  const auto found = object.find(member);
  if (found == object.end()) return out;
  if (!found->is_array()) return Err(layout_type_refusal(member, *found, "a sequence"));
  for (const Json& item : *found) {
    auto finding = read_layout_finding(item);
    // The list's name is put before the inner error, as in "`blocking`: missing field `detail`".
    if (!finding) return Err("`" + std::string(member) + "`: " + finding.error());
    out.push_back(std::move(*finding));
  }
  return out;
}

// Only the value is escaped. The name is written as it is, so it must need no escaping; commas and
// braces around the member are left to the caller.
void layout_append_text(std::string& out, std::string_view name, const std::string& text_value) {
  out += '"';
  out += name;
  out += "\":";
  out += to_json_text(Json(text_value));
}

void layout_append_findings(std::string& out, std::string_view name,
                            const std::vector<LayoutFinding>& findings) {
  out += '"';
  out += name;
  out += "\":[";
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    layout_append_text(out, "selector", findings[i].selector);
    out += ',';
    layout_append_text(out, "detail", findings[i].detail);
    out += '}';
  }
  out += ']';
}

}  // namespace

Result<LayoutFinding, std::string> read_layout_finding(const Json& value) {
  if (!value.is_object()) return Err(layout_type_refusal("", value, "struct LayoutFinding"));
  auto selector = layout_text_member(value, "selector");
  if (!selector) return Err(selector.error());
  auto detail = layout_text_member(value, "detail");
  if (!detail) return Err(detail.error());
  return LayoutFinding{std::move(*selector), std::move(*detail)};
}

Result<WidthReport, std::string> read_width_report(const Json& value) {
  if (!value.is_object()) return Err(layout_type_refusal("", value, "struct WidthReport"));
  WidthReport report;
  // Presence is checked before anything is read, because indexing a const object with a missing
  // key is not allowed. It also means that a missing height is reported ahead of a width of the
  // wrong type.
  for (const char* name : {"width", "height"}) {
    if (!value.contains(name)) return Err("missing field `" + std::string(name) + "`");
  }
  auto width = read_layout_u32(value["width"], "width");
  if (!width) return Err(width.error());
  auto height = read_layout_u32(value["height"], "height");
  if (!height) return Err(height.error());
  auto blocking = layout_findings_member(value, "blocking");
  if (!blocking) return Err(blocking.error());
  auto warnings = layout_findings_member(value, "warnings");
  if (!warnings) return Err(warnings.error());
  // A null error counts as none, just like an absent one, and leaves report.error unset.
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (!error->is_string()) return Err(layout_type_refusal("error", *error, "a string"));
    report.error = error->get<std::string>();
  }
  report.width = *width;
  report.height = *height;
  report.blocking = std::move(*blocking);
  report.warnings = std::move(*warnings);
  return report;
}

// Reads the members in a fixed order and returns the first error, so no half-filled record gets
// out. Members it does not know are ignored.
Result<LayoutCheckRecord, std::string> read_layout_check_record(const Json& value) {
  if (!value.is_object()) return Err(layout_type_refusal("", value, "struct LayoutCheckRecord"));
  for (const char* name : {"sha256", "passed", "at", "widths"}) {
    if (!value.contains(name)) return Err("missing field `" + std::string(name) + "`");
  }
  LayoutCheckRecord record;
  auto sha256 = layout_text_member(value, "sha256");
  if (!sha256) return Err(sha256.error());
  // The type is checked first because get<bool> throws on another type.
  if (!value["passed"].is_boolean())
    return Err(layout_type_refusal("passed", value["passed"], "a boolean"));
  auto at = layout_text_member(value, "at");
  if (!at) return Err(at.error());
  if (!value["widths"].is_array())
    return Err(layout_type_refusal("widths", value["widths"], "a sequence"));
  record.sha256 = std::move(*sha256);
  record.passed = value["passed"].get<bool>();
  record.at = std::move(*at);
  for (const Json& item : value["widths"]) {
    auto report = read_width_report(item);
    // Names pile up from the outside in, for example "`widths`: `blocking`: missing field
    // `detail`".
    if (!report) return Err("`widths`: " + report.error());
    record.widths.push_back(std::move(*report));
  }
  return record;
}

// Writes the form that read_width_report accepts. The two finding lists are written even when
// empty, while error is left out when unset.
void append_width_report_json(std::string& out, const WidthReport& report) {
  out += "{\"width\":" + std::to_string(report.width) +
         ",\"height\":" + std::to_string(report.height) + ',';
  layout_append_findings(out, "blocking", report.blocking);
  out += ',';
  layout_append_findings(out, "warnings", report.warnings);
  if (report.error) {
    out += ',';
    layout_append_text(out, "error", *report.error);
  }
  out += '}';
}

// The text is put together by hand, so the member order stays fixed whatever order Json keeps its
// keys in. read_layout_check_record takes the same four members.
void append_layout_check_record_json(std::string& out, const LayoutCheckRecord& record) {
  out += '{';
  layout_append_text(out, "sha256", record.sha256);
  out += ",\"passed\":";
  out += record.passed ? "true" : "false";
  out += ',';
  layout_append_text(out, "at", record.at);
  out += ",\"widths\":[";
  for (size_t i = 0; i < record.widths.size(); ++i) {
    if (i > 0) out += ',';
    append_width_report_json(out, record.widths[i]);
  }
  out += "]}";
}

}  // namespace qm::tools
