#include "html_nesting.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "tools/html_markup.h"

namespace qm::tools {
namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name) {
  return one_of(name, {"area",  "base",  "basefont", "bgsound", "br",    "col",     "embed",
                       "frame", "hr",    "image",    "img",     "input", "keygen",  "link",
                       "meta",  "param", "source",   "track",   "wbr",   "menuitem"});
}

bool is_raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                       "noframes", "noscript"});
}

bool is_formatting(std::string_view name) {
  return one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                       "strong", "tt", "u"});
}

// Elements that a start tag of the same group closes when it is the
// current one.
int implied_end_group(std::string_view name) {
  if (name == "p") return 1;
  if (name == "li") return 2;
  if (name == "dt" || name == "dd") return 3;
  if (name == "option") return 4;
  if (name == "optgroup") return 5;
  if (name == "tr") return 6;
  if (name == "td" || name == "th") return 7;
  if (name == "rb" || name == "rt" || name == "rp" || name == "rtc") return 8;
  return 0;
}

bool closes_paragraph(std::string_view name) {
  return one_of(
      name,
      {"address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
       "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",  "hgroup",
       "main",    "menu",    "nav",      "ol",         "p",      "section", "summary", "ul",
       "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",     "listing",
       "table",   "hr",      "form",     "plaintext",  "search"});
}

bool is_name_byte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ' && c != '/' && c != '>';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The position of the case-insensitive end tag "</name" at or after `from`.
size_t find_end_tag(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    if (at + 2 + name.size() <= html.size() &&
        ascii_iequals(html.substr(at + 2, name.size()), name))
      return at;
  }
  return html.size();
}

}  // namespace

size_t nesting_estimate_cut(std::string_view html, size_t limit) {
  std::vector<std::string> open;
  std::vector<std::string> reopen;  // formatting elements closed by another's end
  size_t foreign = 0;               // open svg and math elements
  auto reconstruct = [&] {
    for (auto& name : reopen) open.push_back(std::move(name));
    reopen.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (lt > i && html.find_first_not_of("\t\n\f\r ", i) < lt) reconstruct();
    if (html.compare(lt, 4, "<!--") == 0) {
      const size_t close = html.find("-->", lt + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?')) {
      const size_t close = html.find('>', lt + 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    const bool end = lt + 1 < html.size() && html[lt + 1] == '/';
    const size_t name_at = lt + (end ? 2 : 1);
    if (name_at >= html.size() || !is_letter(html[name_at])) {
      i = lt + 1;
      continue;
    }
    size_t name_end = name_at;
    while (name_end < html.size() && is_name_byte(html[name_end])) ++name_end;
    const std::string name = lowered(html.substr(name_at, name_end - name_at));
    const RawTag tag = scan_tag_attributes(html, name_end);
    i = tag.end;
    if (end) {
      auto match = std::find(open.rbegin(), open.rend(), name);
      if (match == open.rend()) continue;
      const size_t keep = static_cast<size_t>(open.rend() - match) - 1;
      for (size_t k = keep + 1; k < open.size(); ++k)
        if (is_formatting(open[k])) reopen.push_back(open[k]);
      for (size_t k = keep; k < open.size(); ++k)
        if (open[k] == "svg" || open[k] == "math") --foreign;
      open.resize(keep);
      continue;
    }
    reconstruct();
    if (!open.empty()) {
      const int group = implied_end_group(name);
      if ((group != 0 && implied_end_group(open.back()) == group) ||
          (open.back() == "p" && closes_paragraph(name)))
        open.pop_back();
    }
    const bool self_closing = tag.end >= 2 && html[tag.end - 2] == '/' && html[tag.end - 1] == '>';
    if (is_void(name) || (foreign > 0 && self_closing)) continue;
    if (name == "plaintext") break;
    if (foreign == 0 && is_raw_text(name)) {
      i = find_end_tag(html, i, name);
      continue;
    }
    if (name == "svg" || name == "math") ++foreign;
    open.push_back(name);
    if (open.size() > limit) return lt;
  }
  return std::string_view::npos;
}

}  // namespace qm::tools
