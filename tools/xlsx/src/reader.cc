// The spreadsheet reader. The package is walked through its relationships
// (package, then workbook), never by guessing part names, except that a
// package without relationships is looked for at the usual workbook path.
#include "xlsx/reader.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"
#include "tools/building_blocks_workbook.h"
#include "xlsx/entry_reads.h"
#include "zip/zip_archive.h"

namespace qm::xlsx {
namespace {

using fileguard::Checked;
using fileguard::PartEvent;
using fileguard::refuse;

// No part is ever read past this many bytes: the whole package may expand
// to no more than this either (the callers check the sum first).
constexpr uint64_t kPartLimit = 104'857'600;

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Decodes the _xHHHH_ escapes with which the format stores characters XML
// cannot carry (a carriage return as _x000D_, a literal "_x" as _x005F_x).
std::string decode_escapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
      uint32_t code = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
      if (ec == std::errc() && end == text.data() + i + 6 && !(code >= 0xD800 && code <= 0xDFFF)) {
        fileguard::append_utf8(out, static_cast<char32_t>(code));
        i += 7;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The folder of a part name, with its final "/", or "" at the root.
std::string folder_of(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship's target as a part name: absolute from the package root,
// or relative to the source part's folder, "." and ".." resolved.
std::string resolve_target(std::string_view source_folder, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/'
                           ? std::string(target.substr(1))
                           : std::string(source_folder) + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(start, slash - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

// The relationships part of a part: "xl/workbook.xml" has "xl/_rels/workbook.xml.rels".
std::string rels_name_of(std::string_view part) {
  const std::string folder = folder_of(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

Error xml_error(std::string_view part, const fileguard::Refusal& refusal) {
  std::string message = std::string(part) + ": " + refusal.sentence;
  if (!refusal.cause.empty()) message += ": " + refusal.cause;
  return Error{std::move(message), {}};
}

// `time` shows only the time of day (h:mm, mm:ss): no day, month or year.
enum class FormatKind { number, date, time, duration };

FormatKind builtin_format_kind(uint32_t id) {
  if (id == 46) return FormatKind::duration;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return FormatKind::time;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) {
    return FormatKind::date;
  }
  return FormatKind::number;
}

// A custom format shows a date or time when it has a date or time letter
// outside quotes, brackets and escapes; a bracket of only h, m or s letters
// ([h], [mm]) is an elapsed time. Without a d or y it shows a time of day
// when it has an h or s ("m" alone is a month).
FormatKind custom_format_kind(std::string_view code) {
  bool date = false, elapsed = false, day = false, clock = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '[') {
      const size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string inner = fileguard::ascii_lower(code.substr(i + 1, close - i - 1));
      if (!inner.empty() && inner.find_first_not_of("hms") == std::string::npos) elapsed = true;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as itself, or is padding
    } else {
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
      if (l == 'd' || l == 'y') day = true;
      if (l == 'h' || l == 's') clock = true;
    }
  }
  if (elapsed) return FormatKind::duration;
  if (!date) return FormatKind::number;
  return clock && !day ? FormatKind::time : FormatKind::date;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  text = trim_ascii_space(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<CellErrorKind> error_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, CellErrorKind> kinds[] = {
      {"#DIV/0!", CellErrorKind::div0},       {"#N/A", CellErrorKind::na},
      {"#NAME?", CellErrorKind::name},        {"#NULL!", CellErrorKind::null},
      {"#NUM!", CellErrorKind::num},          {"#REF!", CellErrorKind::ref},
      {"#VALUE!", CellErrorKind::value},      {"#GETTING_DATA", CellErrorKind::getting_data},
      {"#DATA!", CellErrorKind::getting_data}};
  for (const auto& [name, kind] : kinds) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

// "B12" as (row 11, column 1).
std::optional<std::pair<uint32_t, uint32_t>> parse_reference(std::string_view ref) {
  size_t letters = 0;
  while (letters < ref.size() && ((ref[letters] >= 'A' && ref[letters] <= 'Z') ||
                                  (ref[letters] >= 'a' && ref[letters] <= 'z'))) {
    ++letters;
  }
  auto col = column_from_letters(ref.substr(0, letters));
  if (!col) return std::nullopt;
  std::string_view digits = ref.substr(letters);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  uint32_t row = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  if (ec != std::errc() || end != digits.data() + digits.size() || row == 0 || row > kMaxRows)
    return std::nullopt;
  return std::make_pair(row - 1, *col);
}

// Text under one element, with a subtree that is skipped (phonetic runs).
struct TextCollector {
  std::string text;
  int in_t = 0;     // depth inside <t>
  int skipped = 0;  // depth inside <rPh> or <phoneticPr>
  void start(std::string_view name) {
    if (name == "rPh" || name == "phoneticPr") {
      ++skipped;
    } else if (name == "t" && skipped == 0) {
      ++in_t;
    }
  }
  void end(std::string_view name) {
    if (name == "rPh" || name == "phoneticPr") {
      if (skipped > 0) --skipped;
    } else if (name == "t" && skipped == 0 && in_t > 0) {
      --in_t;
    }
  }
  void add(std::string_view piece) {
    if (in_t > 0 && skipped == 0) text.append(piece);
  }
};

}  // namespace

std::string_view cell_error_text(CellErrorKind kind) {
  switch (kind) {
    case CellErrorKind::div0:
      return "#DIV/0!";
    case CellErrorKind::na:
      return "#N/A";
    case CellErrorKind::name:
      return "#NAME?";
    case CellErrorKind::null:
      return "#NULL!";
    case CellErrorKind::num:
      return "#NUM!";
    case CellErrorKind::ref:
      return "#REF!";
    case CellErrorKind::value:
      return "#VALUE!";
    case CellErrorKind::getting_data:
      return "#DATA!";
  }
  return "#VALUE!";
}

std::optional<uint32_t> column_from_letters(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  uint32_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    n = n * 26 + static_cast<uint32_t>(c - 'A' + 1);
  }
  if (n > kMaxColumns) return std::nullopt;
  return n - 1;
}

std::optional<CalendarTime> serial_to_calendar(double serial, bool date1904) {
  if (!std::isfinite(serial)) return std::nullopt;
  double shifted = serial + (date1904 ? 1462.0 : 0.0);
  if (shifted < 60) shifted += 1;
  const double ms_double = std::round(shifted * 86'400'000.0);
  // Past about 292 million years the milliseconds leave a 64-bit count.
  if (!(std::fabs(ms_double) < 9.2e18)) return std::nullopt;
  const int64_t ms = static_cast<int64_t>(ms_double);
  int64_t day_count = ms / 86'400'000;
  int64_t in_day = ms % 86'400'000;
  if (in_day < 0) {
    in_day += 86'400'000;
    --day_count;
  }
  using namespace std::chrono;
  constexpr int64_t epoch = sys_days(year{1899} / December / 30).time_since_epoch().count();
  // std::chrono's years run from -32767 to 32767.
  if (day_count > 11'000'000 || day_count < -11'000'000) return std::nullopt;
  const year_month_day ymd{sys_days(days(epoch + day_count))};
  if (!ymd.ok()) return std::nullopt;
  CalendarTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<unsigned>(in_day / 3'600'000);
  t.minute = static_cast<unsigned>(in_day / 60'000 % 60);
  t.second = static_cast<unsigned>(in_day / 1000 % 60);
  t.millisecond = static_cast<unsigned>(in_day % 1000);
  return t;
}

std::string unconvertible_date_text(const DateTimeSerial& value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value.serial);
  return std::string(value.duration ? "duration" : "date-time") + " serial " + number + " (" +
         (value.date1904 ? "1904" : "1900") + " date system) is outside the calendar";
}

struct Workbook::Parts {
  std::string bytes;  // the package, when opened from bytes; the ZIP reader reads from here
  std::unique_ptr<zip::ZipReader> own_zip;
  const zip::ZipReader* zip = nullptr;            // own_zip, or the archive of `reads`
  EntryReads* reads = nullptr;                    // when opened over another check's reads
  PartWalkTap* tap = nullptr;                     // while opening over reads, when given
  std::map<std::string, uint64_t> by_lower_name;  // first entry of each lowered name
  std::vector<std::string> shared_strings;
  std::vector<FormatKind> xf_kinds;      // by cellXfs index
  std::vector<std::string> sheet_parts;  // by sheet; "" when the relationship is missing

  std::optional<uint64_t> find(std::string_view name) const {
    if (auto exact = zip->find(name)) return exact;
    auto it = by_lower_name.find(fileguard::ascii_lower(name));
    if (it == by_lower_name.end()) return std::nullopt;
    return it->second;
  }

  // The part's text: in `holder`, or, when the reads are shared, where the
  // shared reads keep it.
  XResult<std::string_view> read(std::string_view name, std::string& holder) const {
    auto index = find(name);
    if (!index) return fail("the package has no part " + std::string(name));
    return read_index(*index, name, holder);
  }

  XResult<std::string_view> read_index(uint64_t index, std::string_view name,
                                       std::string& holder) const {
    auto info = zip->entry(index);
    if (!info)
      return fail_with_cause("the part " + std::string(name) + " cannot be read", info.error());
    if (info->size > kPartLimit) {
      return fail("the part " + std::string(name) +
                  " is larger than the reader's limit of 100 MiB");
    }
    auto cannot = [&](const std::string& why) {
      return fail_with_cause("the part " + std::string(name) + " cannot be read", why);
    };
    if (reads != nullptr) {
      const auto& shared = reads->read(index);
      if (!shared) return cannot(shared.error());
      return std::string_view(*shared);
    }
    auto data = zip->read(index, info->size + 1);
    if (!data) return cannot(data.error());
    holder = std::move(*data);
    return std::string_view(holder);
  }
};

Workbook::Workbook() : parts_(std::make_unique<Parts>()) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

namespace {

// walk_xml_part of the part at `entry`, every event `visit` takes shown to
// `tap` too (when there is one), with the part before and the outcome
// after.
template <class Visit>
fileguard::CheckStatus walk_shown(std::string_view text, PartWalkTap* tap, uint64_t entry,
                                  Visit& visit) {
  if (tap == nullptr)
    return fileguard::walk_xml_part(text, [&](const PartEvent& e) { return visit(e); });
  tap->begin(entry, text);
  auto walked = fileguard::walk_xml_part(text, [&](const PartEvent& e) {
    auto taken = visit(e);
    if (taken) tap->event(e);
    return taken;
  });
  tap->end(walked.ok());
  return walked;
}

XStatus read_relationships(const Workbook::Parts& parts, std::string_view rels_name,
                           std::vector<fileguard::Relationship>& out) {
  if (!parts.find(rels_name)) return {};
  std::string holder;
  auto text = parts.read(rels_name, holder);
  if (!text) return Err(text.error());
  auto walked = fileguard::scan_relationships_xml(*text, out);
  if (!walked) return Err(xml_error(rels_name, walked.error()));
  return {};
}

XStatus read_shared_strings(Workbook::Parts& parts, std::string_view name) {
  std::string holder;
  auto text = parts.read(name, holder);
  if (!text) return Err(text.error());
  std::optional<TextCollector> item;
  auto visit = [&](const PartEvent& e) -> Checked<bool> {
    const std::string_view local =
        e.type == PartEvent::Type::text ? std::string_view() : e.local_name();
    switch (e.type) {
      case PartEvent::Type::start:
        if (local == "si") {
          item.emplace();
        } else if (item) {
          item->start(local);
        }
        break;
      case PartEvent::Type::end:
        if (local == "si" && item) {
          parts.shared_strings.push_back(decode_escapes(std::move(item->text)));
          item.reset();
        } else if (item) {
          item->end(local);
        }
        break;
      case PartEvent::Type::text:
        if (item) item->add(e.text);
        break;
    }
    return true;
  };
  // read found the part, so it has an entry.
  auto walked = walk_shown(*text, parts.tap, parts.tap ? *parts.find(name) : 0, visit);
  if (!walked) return Err(xml_error(name, walked.error()));
  return {};
}

XStatus read_styles(Workbook::Parts& parts, std::string_view name) {
  std::string holder;
  auto text = parts.read(name, holder);
  if (!text) return Err(text.error());
  std::map<uint32_t, FormatKind> custom;
  bool in_cell_xfs = false;
  int xf_depth = 0;
  auto walked = fileguard::walk_xml_part(*text, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::text) return true;
    const std::string_view local = e.local_name();
    if (e.type == PartEvent::Type::end) {
      if (local == "cellXfs") in_cell_xfs = false;
      if (local == "xf" && xf_depth > 0) --xf_depth;
      return true;
    }
    if (local == "numFmt") {
      auto id = parse_unsigned(fileguard::attribute_value(e, "numFmtId").value_or(""));
      if (id && *id <= UINT32_MAX) {
        custom[static_cast<uint32_t>(*id)] =
            custom_format_kind(fileguard::attribute_value(e, "formatCode").value_or(""));
      }
    } else if (local == "cellXfs") {
      in_cell_xfs = true;
    } else if (local == "xf") {
      ++xf_depth;
      if (in_cell_xfs && xf_depth == 1) {
        FormatKind kind = FormatKind::number;
        if (auto id = parse_unsigned(fileguard::attribute_value(e, "numFmtId").value_or("0"));
            id && *id <= UINT32_MAX) {
          auto it = custom.find(static_cast<uint32_t>(*id));
          kind = it != custom.end() ? it->second : builtin_format_kind(static_cast<uint32_t>(*id));
        }
        parts.xf_kinds.push_back(kind);
      }
    }
    return true;
  });
  if (!walked) return Err(xml_error(name, walked.error()));
  return {};
}

// The values of a cell tag's first attributes whose local names are "r",
// "t" and "s" (its reference, type and style), as attribute_value reads
// each, in one pass over the tag: the walk meets a cell tag per cell.
struct CellAttributes {
  std::optional<std::string_view> r, t, s;
};

CellAttributes cell_attributes(const PartEvent& e) {
  CellAttributes out;
  auto take = [&out](std::string_view name, std::string_view value) {
    const std::string_view local = fileguard::local_name(name);
    if (local.size() != 1) return;
    std::optional<std::string_view>* slot = local[0] == 'r'   ? &out.r
                                            : local[0] == 't' ? &out.t
                                            : local[0] == 's' ? &out.s
                                                              : nullptr;
    if (slot != nullptr && !*slot) *slot = value;
  };
  if (e.attributes != nullptr) {
    for (const auto& a : *e.attributes) take(a.name, a.value);
    return out;
  }
  std::string_view rest = e.attribute_text, name, raw;
  while (fileguard::next_xml_attribute(rest, name, raw)) take(name, raw);
  return out;
}

// A cell's t attribute, read once at its start tag: the walk meets one per
// cell, and judges the cell by it at the end tag.
enum class CellType { number, shared, formula_text, boolean, error, iso_date, inline_text, other };

CellType cell_type_of(std::string_view t) {
  static constexpr std::pair<std::string_view, CellType> types[] = {
      {"n", CellType::number},
      {"s", CellType::shared},
      {"str", CellType::formula_text},
      {"b", CellType::boolean},
      {"e", CellType::error},
      {"d", CellType::iso_date},
      {"inlineStr", CellType::inline_text}};
  for (const auto& [name, type] : types) {
    if (t == name) return type;
  }
  return CellType::other;
}

// Whether a sheet's tag has the local name `name`: the walk asks this
// several times for every tag of every cell, and the comparison inlined
// for a name of known length costs a fraction of a call to a general one.
template <size_t N>
bool sheet_tag_is(std::string_view local, const char (&name)[N]) {
  return local.size() == N - 1 && std::memcmp(local.data(), name, N - 1) == 0;
}

// Walks one worksheet part into its two grids, or, when `keep` is false,
// only judges every cell as the read would and keeps nothing.
class SheetWalker {
 public:
  SheetWalker(const Workbook::Parts& parts, bool date1904, std::string_view part_name, bool keep)
      : parts_(parts), date1904_(date1904), part_(part_name), keep_(keep) {}

  // Also notes where each row element of `text` (the text walked) starts
  // into `index`, while the sheet can have a row index.
  void index_rows(std::string_view text, SheetRowIndex& index) {
    text_ = text;
    index_ = &index;
  }
  // Reads on after the row element of row `row`, for a walk that starts at
  // the row element after it: a row without a number is the one after.
  void continue_after_row(uint32_t row) {
    row_seen_ = true;
    row_ = row;
  }
  // Whether the sheet's data has ended.
  bool data_done() const { return data_done_; }
  // Whether the rows noted make a row index: rising row elements, each
  // directly in the sheet's data, each holding cells of its own row alone.
  bool rows_indexed() const { return index_ != nullptr && ordered_ && data_done_; }

  Checked<bool> operator()(const PartEvent& e) {
    if (e.type == PartEvent::Type::text) {
      if (in_v_) v_text_.append(e.text);
      if (in_f_) f_text_.append(e.text);
      // An inline string refuses nothing: a check that keeps no cells need
      // not collect it.
      if (inline_ && keep_) inline_->add(e.text);
      return true;
    }
    const std::string_view local = e.local_name();
    if (e.type == PartEvent::Type::start) {
      const bool inside = in_data_;
      auto taken = start(e, local);
      if (index_ != nullptr && inside) ++depth_;
      return taken;
    }
    if (index_ != nullptr && in_data_ && !in_cell_) {
      if (depth_ == 0) {
        note_data_end(e);
      } else if (--depth_ == 0) {
        in_row_ = false;
      }
    } else if (index_ != nullptr && in_data_) {
      --depth_;
    }
    if (in_data_ && !in_cell_ && sheet_tag_is(local, "sheetData")) data_done_ = true;
    return end(local);
  }

  SheetGrids grids;

 private:
  // The byte of the text a name of an event points at.
  uint64_t offset_of(std::string_view name) const {
    return static_cast<uint64_t>(name.data() - text_.data());
  }

  void note_row(uint32_t row, const PartEvent& e) {
    if (!ordered_) return;
    // A start tag's name follows its "<" at once.
    const uint64_t at = offset_of(e.name);
    if (depth_ != 0 || at == 0 || at > text_.size() || text_[at - 1] != '<' ||
        (!index_->rows.empty() && index_->rows.back().row >= row)) {
      ordered_ = false;
      return;
    }
    index_->rows.push_back({row, at - 1});
  }

  // The sheet's data ends with its end tag: "</", the name, maybe blanks,
  // ">"; an empty tag for data that has no rows.
  void note_data_end(const PartEvent& e) {
    const uint64_t name_at = offset_of(e.name);
    if (!ordered_ || index_->rows.empty() || name_at > text_.size()) {
      ordered_ = false;
      return;
    }
    const size_t open = text_.rfind('<', name_at);
    const size_t close = text_.find('>', name_at);
    if (open == std::string_view::npos || close == std::string_view::npos ||
        open < index_->rows.back().offset || open + 1 >= text_.size() || text_[open + 1] != '/') {
      ordered_ = false;
      return;
    }
    index_->data_end = open;
    index_->data_end_size = close + 1 - open;
  }

  Checked<bool> start(const PartEvent& e, std::string_view local) {
    if (!in_data_) {
      if (sheet_tag_is(local, "sheetData")) in_data_ = true;
      return true;
    }
    if (sheet_tag_is(local, "row") && !in_cell_) {
      if (auto r = fileguard::attribute_value(e, "r")) {
        auto n = parse_unsigned(*r);
        if (!n || *n == 0 || *n > kMaxRows)
          return refuse("row number " + std::string(*r) + " is not valid");
        row_ = static_cast<uint32_t>(*n - 1);
      } else {
        row_ = row_seen_ ? row_ + 1 : 0;
        if (row_ >= kMaxRows) return refuse("the sheet has more rows than a worksheet can hold");
      }
      row_seen_ = true;
      col_seen_ = false;
      if (index_ != nullptr) {
        note_row(row_, e);
        in_row_ = depth_ == 0;
      }
      return true;
    }
    if (sheet_tag_is(local, "c") && !in_cell_) return start_cell(e);
    if (!in_cell_) return true;
    if (sheet_tag_is(local, "v")) {
      in_v_ = true;
      has_v_ = true;
    } else if (sheet_tag_is(local, "f")) {
      in_f_ = true;
    } else if (sheet_tag_is(local, "is")) {
      inline_.emplace();
    } else if (inline_) {
      inline_->start(local);
    }
    return true;
  }

  Checked<bool> start_cell(const PartEvent& e) {
    if (!row_seen_) {  // a cell outside any row: count it in the first
      row_seen_ = true;
      row_ = 0;
    }
    const CellAttributes attributes = cell_attributes(e);
    if (auto r = attributes.r) {
      auto at = parse_reference(*r);
      if (!at) return refuse("cell reference " + std::string(*r) + " is not valid");
      cell_row_ = at->first;
      col_ = at->second;
    } else {
      cell_row_ = row_;
      col_ = col_seen_ ? col_ + 1 : 0;
      if (col_ >= kMaxColumns) return refuse("a row has more cells than a worksheet can hold");
    }
    col_seen_ = true;
    // A cell outside its row element's row, or outside any, has no place
    // in a row index.
    if (index_ != nullptr && (!in_row_ || cell_row_ != row_)) ordered_ = false;
    in_cell_ = true;
    has_v_ = false;
    v_text_.clear();
    f_text_.clear();
    inline_.reset();
    inline_text_.reset();
    type_ = attributes.t ? cell_type_of(*attributes.t) : CellType::number;
    if (type_ == CellType::other) other_type_.assign(*attributes.t);
    style_ = 0;
    if (auto s = attributes.s) {
      auto n = parse_unsigned(*s);
      if (!n) return refuse("the style index " + std::string(*s) + " of a cell is not a number");
      style_ = *n;
    }
    return true;
  }

  Checked<bool> end(std::string_view local) {
    if (!in_data_) return true;
    if (!in_cell_) {
      if (sheet_tag_is(local, "sheetData")) in_data_ = false;
      return true;
    }
    if (sheet_tag_is(local, "v")) {
      in_v_ = false;
    } else if (sheet_tag_is(local, "f")) {
      in_f_ = false;
    } else if (sheet_tag_is(local, "is") && inline_) {
      inline_text_ = keep_ ? decode_escapes(std::move(inline_->text)) : std::string();
      inline_.reset();
    } else if (inline_) {
      inline_->end(local);
    } else if (sheet_tag_is(local, "c")) {
      in_cell_ = false;
      return finish_cell();
    }
    return true;
  }

  // The cell's reference, for refusals only.
  std::string ref() const {
    return tools::column_label(col_) + std::to_string(uint64_t{cell_row_} + 1);
  }

  Checked<bool> finish_cell() {
    if (keep_ && !f_text_.empty()) grids.formulas.put(cell_row_, col_, std::move(f_text_));
    f_text_.clear();
    std::optional<Cell> value;
    if (type_ == CellType::inline_text) {
      if (inline_text_) {
        value = std::move(*inline_text_);
      } else if (has_v_) {
        value = v_text_;
      }
    } else if (!has_v_) {
      // A styled cell with nothing in it.
    } else if (type_ == CellType::number) {
      if (trim_ascii_space(v_text_).empty()) {
        // <v/>: no value
      } else {
        auto number = parse_number(v_text_);
        if (!number)
          return refuse("cell " + ref() + " holds " + quoted(v_text_) + ", which is not a number");
        if (!keep_) return true;
        const FormatKind kind =
            style_ < parts_.xf_kinds.size() ? parts_.xf_kinds[style_] : FormatKind::number;
        if (kind == FormatKind::number) {
          value = *number;
        } else {
          value = DateTimeSerial{*number, date1904_, kind == FormatKind::duration,
                                 kind == FormatKind::time};
        }
      }
    } else if (type_ == CellType::shared) {
      auto index = parse_unsigned(v_text_);
      if (!index || *index >= parts_.shared_strings.size()) {
        return refuse("cell " + ref() + " names shared string " + quoted(v_text_) +
                      ", which the workbook does not have");
      }
      if (!keep_) return true;
      value = parts_.shared_strings[*index];
    } else if (type_ == CellType::formula_text) {
      value = v_text_;
    } else if (type_ == CellType::boolean) {
      const std::string_view t = trim_ascii_space(v_text_);
      if (t == "1" || t == "true") {
        value = true;
      } else if (t == "0" || t == "false") {
        value = false;
      } else {
        return refuse("cell " + ref() + " holds " + quoted(v_text_) + ", which is not a boolean");
      }
    } else if (type_ == CellType::error) {
      auto kind = error_kind(trim_ascii_space(v_text_));
      if (kind) {
        value = *kind;
      } else {
        value = v_text_;  // an error code of a newer producer: shown as written
      }
    } else if (type_ == CellType::iso_date) {
      value = IsoDateText{v_text_};
    } else {
      return refuse("cell " + ref() + " has the unknown type " + quoted(other_type_));
    }
    if (value && keep_) grids.values.put(cell_row_, col_, std::move(*value));
    return true;
  }

  static std::string quoted(std::string_view text) {
    std::string shown(text.substr(0, 40));
    return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
  }

  const Workbook::Parts& parts_;
  bool date1904_;
  std::string_view part_;
  bool keep_;
  bool in_data_ = false, in_cell_ = false, in_v_ = false, in_f_ = false, has_v_ = false;
  bool row_seen_ = false, col_seen_ = false;
  uint32_t row_ = 0, cell_row_ = 0, col_ = 0;
  // The row index's notes: the text walked, elements open in the sheet's
  // data, whether the row element open is directly in it.
  std::string_view text_;
  SheetRowIndex* index_ = nullptr;
  uint32_t depth_ = 0;
  bool in_row_ = false, ordered_ = true, data_done_ = false;
  uint64_t style_ = 0;
  CellType type_ = CellType::number;
  std::string other_type_, v_text_, f_text_;  // other_type_: the t of a cell of no known type
  std::optional<TextCollector> inline_;
  std::optional<std::string> inline_text_;
};

}  // namespace

XResult<Workbook> Workbook::open(std::string_view bytes) {
  Workbook book;
  Parts& parts = *book.parts_;
  parts.bytes = std::string(bytes);
  auto zip = zip::ZipReader::open(parts.bytes, true);
  if (!zip) return fail(zip.error());
  parts.own_zip = std::move(*zip);
  parts.zip = parts.own_zip.get();
  if (auto done = book.read_package(); !done) return Err(std::move(done).error());
  return book;
}

XResult<Workbook> Workbook::open(EntryReads& reads, PartWalkTap* tap) {
  if (reads.archive() == nullptr) return fail(reads.open_error());
  Workbook book;
  book.parts_->zip = reads.archive();
  book.parts_->reads = &reads;
  book.parts_->tap = tap;
  auto done = book.read_package();
  book.parts_->tap = nullptr;
  if (!done) return Err(std::move(done).error());
  return book;
}

XStatus Workbook::read_package() {
  Workbook& book = *this;
  Parts& parts = *parts_;
  for (uint64_t i = 0; i < parts.zip->count(); ++i) {
    auto info = parts.zip->entry(i);
    if (!info) return fail(info.error());
    parts.by_lower_name.try_emplace(fileguard::ascii_lower(info->name), i);
  }

  std::string workbook_part = "xl/workbook.xml";
  std::vector<fileguard::Relationship> package_rels;
  if (auto done = read_relationships(parts, "_rels/.rels", package_rels); !done)
    return Err(done.error());
  for (const auto& rel : package_rels) {
    if (rel.kind == "officedocument" && !rel.external) {
      workbook_part = resolve_target("", rel.target);
      break;
    }
  }
  if (!parts.find(workbook_part)) return fail("the package has no workbook part");

  std::vector<fileguard::Relationship> rels;
  if (auto done = read_relationships(parts, rels_name_of(workbook_part), rels); !done)
    return Err(done.error());
  const std::string folder = folder_of(workbook_part);
  std::map<std::string, std::string> targets;  // relationship id -> part name
  for (const auto& rel : rels) {
    if (rel.external) continue;
    const std::string target = resolve_target(folder, rel.target);
    targets.try_emplace(rel.id, target);
    if (rel.kind == "sharedstrings" && parts.shared_strings.empty() && parts.find(target)) {
      if (auto done = read_shared_strings(parts, target); !done) return Err(done.error());
    } else if (rel.kind == "styles" && parts.xf_kinds.empty() && parts.find(target)) {
      if (auto done = read_styles(parts, target); !done) return Err(done.error());
    }
  }

  std::string holder;
  auto text = parts.read(workbook_part, holder);
  if (!text) return Err(text.error());
  bool in_sheets = false;
  // The date system is the workbook's own: an extension block (the Mac
  // office suite writes one) may hold an element of the same local name,
  // which says nothing about this workbook's dates.
  int depth = 0;
  auto walked = fileguard::walk_xml_part(*text, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::text) return true;
    const std::string_view local = e.local_name();
    if (e.type == PartEvent::Type::end) {
      --depth;
      if (local == "sheets") in_sheets = false;
      return true;
    }
    ++depth;
    if (local == "workbookPr" && depth == 2) {
      const std::string_view v = fileguard::attribute_value(e, "date1904").value_or("");
      book.date1904_ = v == "1" || ascii_iequals(v, "true");
    } else if (local == "sheets") {
      in_sheets = true;
    } else if (local == "sheet" && in_sheets) {
      auto name = fileguard::attribute_value(e, "name");
      if (!name) return refuse("a sheet has no name");
      book.names_.emplace_back(*name);
      auto id = fileguard::prefixed_id(e);
      auto it = id ? targets.find(std::string(*id)) : targets.end();
      parts.sheet_parts.push_back(it != targets.end() ? it->second : std::string());
    }
    return true;
  });
  if (!walked) return Err(xml_error(workbook_part, walked.error()));
  return {};
}

std::optional<size_t> Workbook::find_sheet(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

XResult<std::string_view> Workbook::sheet_text(size_t index, std::string& holder) const {
  if (index >= names_.size())
    return fail("the workbook has no sheet number " + std::to_string(index + 1));
  const std::string& part = parts_->sheet_parts[index];
  if (part.empty() || !parts_->find(part)) {
    return fail("the sheet " + names_[index] + " has no part in the package");
  }
  return parts_->read(part, holder);
}

XResult<SheetGrids> Workbook::walk_text(size_t index, std::string_view text, bool keep,
                                        PartWalkTap* tap, SheetRowIndex* rows) const {
  const std::string& part = parts_->sheet_parts[index];
  SheetWalker walker(*parts_, date1904_, part, keep);
  if (rows != nullptr) walker.index_rows(text, *rows);
  // sheet_text found the part, so it has an entry.
  auto walked = walk_shown(text, tap, tap ? *parts_->find(part) : 0, walker);
  if (!walked) return Err(xml_error(part, walked.error()));
  walker.grids.values.finish();
  walker.grids.formulas.finish();
  if (rows != nullptr && !walker.rows_indexed()) *rows = SheetRowIndex{};
  return std::move(walker.grids);
}

XResult<SheetGrids> Workbook::read_sheet(size_t index, SheetRowIndex& rows) const {
  rows = SheetRowIndex{};
  std::string holder;
  auto text = sheet_text(index, holder);
  if (!text) return Err(text.error());
  auto grids = walk_text(index, *text, true, nullptr, &rows);
  if (!grids) {
    rows = SheetRowIndex{};
    return grids;
  }
  if (!rows.rows.empty()) {
    rows.cells = grids->values.size();
    // The offsets count from the text's start, wherever it is kept.
    rows.text = text->data() == holder.data() ? std::move(holder) : std::string(*text);
  }
  return grids;
}

XResult<SheetGrids> Workbook::read_rows(size_t index, const SheetRowIndex& rows, uint32_t first_row,
                                        uint32_t last_row) const {
  if (index >= names_.size() || rows.rows.empty() || rows.text.size() < rows.data_end ||
      rows.text.size() - rows.data_end < rows.data_end_size)
    return fail("the sheet has no row index");
  auto by_row = [](const SheetRowIndex::Row& r, uint32_t row) { return r.row < row; };
  const auto from = std::lower_bound(rows.rows.begin(), rows.rows.end(), first_row, by_row);
  auto to = from;
  while (to != rows.rows.end() && to->row <= last_row) ++to;
  if (from == to || first_row > last_row) return SheetGrids{};
  // The text before the first row element (the sheetData start tag with
  // what comes before it), the row elements of the band, and the
  // sheetData end tag: the walk stops there, what follows it has passed.
  const uint64_t head = rows.rows.front().offset;
  const uint64_t begin = from->offset;
  const uint64_t end = to == rows.rows.end() ? rows.data_end : to->offset;
  std::string band;
  band.reserve(head + (end - begin) + rows.data_end_size);
  band.append(rows.text, 0, head);
  band.append(rows.text, begin, end - begin);
  band.append(rows.text, rows.data_end, rows.data_end_size);
  const std::string& part = parts_->sheet_parts[index];
  SheetWalker walker(*parts_, date1904_, part, true);
  if (from != rows.rows.begin()) walker.continue_after_row(std::prev(from)->row);
  // The band's share of the sheet's cells, by its share of the rows'
  // text: the grid then grows once.
  if (rows.cells > 0 && rows.data_end > head) {
    const double share =
        static_cast<double>(end - begin) / static_cast<double>(rows.data_end - head);
    walker.grids.values.reserve(static_cast<size_t>(share * static_cast<double>(rows.cells)) + 16);
  }
  auto walked = fileguard::walk_xml_part(band, [&](const PartEvent& e) -> Checked<bool> {
    auto taken = walker(e);
    if (taken && *taken && walker.data_done()) return false;
    return taken;
  });
  if (!walked) return Err(xml_error(part, walked.error()));
  walker.grids.values.finish();
  walker.grids.formulas.finish();
  return std::move(walker.grids);
}

XResult<SheetGrids> Workbook::walk_sheet(size_t index, bool keep) const {
  std::string holder;
  auto text = sheet_text(index, holder);
  if (!text) return Err(text.error());
  return walk_text(index, *text, keep);
}

XResult<SheetGrids> Workbook::read_sheet(size_t index) const { return walk_sheet(index, true); }

XStatus Workbook::check_sheet(size_t index) const {
  auto walked = walk_sheet(index, false);
  if (!walked) return Err(std::move(walked).error());
  return {};
}

bool Workbook::walked_as(size_t index, std::string_view text, const Workbook& other) const {
  if (!every_sheet_passed_ || index >= names_.size()) return false;
  // What a sheet's walk reads besides its own part.
  if (date1904_ != other.date1904_ || parts_->shared_strings != other.parts_->shared_strings ||
      parts_->xf_kinds != other.parts_->xf_kinds) {
    return false;
  }
  std::string holder;
  auto mine = sheet_text(index, holder);
  return mine && *mine == text;
}

Result<void, Workbook::SheetFailure> Workbook::check_every_sheet(const Workbook* judged,
                                                                 PartWalkTap* tap) {
  for (size_t i = 0; i < names_.size(); ++i) {
    std::string holder;
    auto text = sheet_text(i, holder);
    if (!text) return Err(SheetFailure{i, std::move(text).error()});
    if (judged != nullptr && judged->walked_as(i, *text, *this)) continue;
    if (auto walked = walk_text(i, *text, false, tap); !walked)
      return Err(SheetFailure{i, std::move(walked).error()});
  }
  every_sheet_passed_ = true;
  return {};
}

}  // namespace qm::xlsx
