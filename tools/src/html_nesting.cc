/*
 * Estimates how deep a page's elements would nest without building a tree, and finds where the
 * markup first passes a given limit. One forward pass reads the tags and keeps a rough stack of
 * open elements, applying a small part of the HTML parsing rules: void elements, raw text, implied
 * end tags and reopened formatting. The name sets decide what a start tag does to that stack.
 */
#include "tools/html_nesting.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "html_names.h"
#include "tools/html_markup.h"

namespace qm::tools {
namespace {

// These add no depth, yet a start tag here can still end a paragraph: hr is also in
// kClosesParagraph, so it pops an open p and is then not pushed.
constexpr NameSet kVoid(std::to_array<std::string_view>(
    {"area",  "base",  "basefont", "bgsound", "br",    "col",     "embed",
     "frame", "hr",    "image",    "img",     "input", "keygen",  "link",
     "meta",  "param", "source",   "track",   "wbr",   "menuitem"}));

constexpr NameSet kRawText(std::to_array<std::string_view>(
    {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"}));

constexpr NameSet kFormatting(std::to_array<std::string_view>({"a", "b", "big", "code", "em",
                                                               "font", "i", "nobr", "s", "small",
                                                               "strike", "strong", "tt", "u"}));

// They end a paragraph only when it is the current element; with a b open inside the p, a div
// leaves both open.
constexpr NameSet kClosesParagraph(std::to_array<std::string_view>(
    {"address", "article", "aside",    "blockquote", "center", "details", "dialog",  "dir",
     "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",  "hgroup",
     "main",    "menu",    "nav",      "ol",         "p",      "section", "summary", "ul",
     "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",     "listing",
     "table",   "hr",      "form",     "plaintext",  "search"}));

// Elements that a start tag of the same group closes when it is the
// current one.
int implied_end_group(std::string_view name) {
  // The numbers only have to differ between groups. 0 means no group, and the caller tests for it
  // so that two ungrouped elements never close each other.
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

// An open element of the rough stack: its name as written, and what the
// estimate asks of it.
struct OpenElement {
  // A view into the page text, not into a LoweredName buffer, which lasts for only one round of
  // the loop. Its case is therefore as written, and comparisons must ignore case.
  std::string_view name;
  int group = 0;
  bool formatting = false;
  bool foreign = false;  // svg or math
  bool paragraph = false;
};

bool is_name_byte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ' && c != '/' && c != '>';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

// Returns the offset of the start tag that takes the stack past `limit`, or npos when none does.
// With limit 2, three div start tags of five bytes each in a row give 10.
size_t nesting_estimate_cut(std::string_view html, size_t limit) {
  std::vector<OpenElement> open;
  std::vector<OpenElement> reopen;  // formatting elements closed by another's end
  // Must equal the number of foreign entries in `open`. Only the end tag branch lowers it, since
  // the implied close below pops just grouped elements and paragraphs, which are never foreign.
  size_t foreign = 0;               // open svg and math elements
  auto reconstruct = [&] {
    open.insert(open.end(), reopen.begin(), reopen.end());
    reopen.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    // Whitespace alone between tags does not reopen formatting; other text does.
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
    // A "<" with no letter after it is plain text, so only that one byte is skipped.
    if (name_at >= html.size() || !is_letter(html[name_at])) {
      i = lt + 1;
      continue;
    }
    size_t name_end = name_at;
    while (name_end < html.size() && is_name_byte(html[name_end])) ++name_end;
    const std::string_view written = html.substr(name_at, name_end - name_at);
    const size_t tag_end = visit_tag_attributes(html, name_end, [](const RawAttribute&) {});
    i = tag_end;
    if (end) {
      auto match = std::find_if(open.rbegin(), open.rend(), [&](const OpenElement& element) {
        return ascii_iequals(element.name, written);
      });
      if (match == open.rend()) continue;
      // Turns the reverse iterator into the index of the matched element, which is also the new
      // stack size: with three open and the middle one matched, 2 - 1 gives 1.
      const size_t keep = static_cast<size_t>(open.rend() - match) - 1;
      for (size_t k = keep + 1; k < open.size(); ++k)
        if (open[k].formatting) reopen.push_back(open[k]);
      for (size_t k = keep; k < open.size(); ++k)
        if (open[k].foreign) --foreign;
      open.resize(keep);
      continue;
    }
    const LoweredName lowered(written);
    const std::string_view name = lowered.view();
    reconstruct();
    const OpenElement element{written, implied_end_group(name), kFormatting.contains(name),
                              name == "svg" || name == "math", name == "p"};
    if (!open.empty()) {
      const OpenElement& current = open.back();
      if ((element.group != 0 && current.group == element.group) ||
          (current.paragraph && kClosesParagraph.contains(name)))
        open.pop_back();
    }
    // The slash counts only inside svg or math; on an HTML element such as div it is ignored and
    // the element stays open.
    const bool self_closing = tag_end >= 2 && html[tag_end - 2] == '/' && html[tag_end - 1] == '>';
    if (kVoid.contains(name) || (foreign > 0 && self_closing)) continue;
    // Everything after this tag is text, so the depth can grow no further.
    if (name == "plaintext") break;
    if (foreign == 0 && kRawText.contains(name)) {
      // The element is not pushed; the scan resumes at its end tag, or at the end of the page when
      // there is none.
      i = find_end_tag(html, i, name);
      continue;
    }
    if (element.foreign) ++foreign;
    open.push_back(element);
    if (open.size() > limit) return lt;
  }
  return std::string_view::npos;
}

}  // namespace qm::tools
