// The template is read as the browser will read it: gumbo runs the HTML
// standard's tokenizer and tree builder over it, and every rule is decided
// on what that yields (the elements with their decoded attributes, the
// texts of styles and scripts, and the byte positions of their tags), never
// on a search through the raw text. A comment ends where an HTML parser ends
// it (at "--!>" and "<!-->" too), a script's text where the script data
// states end it, and CDATA is a section only in SVG and MathML.
//
// gumbo follows the standard as it stood some years ago; newer parsers keep
// markup inside <select> that gumbo drops. So the start tags gumbo dropped
// are read as well: outside comments, tags and the raw text of scripts,
// styles and the like, the tokenizer is in its data state, where "<" and a
// letter always open a start tag; every such tag that made no element is
// judged by the same rules, and one that a browser would not drop too is
// refused, since the browser's tree would differ from the one judged. The
// few other places where gumbo's tree is not the standard's (a </p> or
// </br> inside <svg> or <math>, a <nobr> after a table, a character
// reference past Unicode, keygen and xml:base) are refused as well.
#include "tools/dashboard/template.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "tools/css_rules.h"
#include "tools/gumbo_flatten.h"
#include "tools/html_markup.h"
#include "tools/html_nesting.h"

namespace qm::tools::dashboard {
// Its own namespace: the library is compiled in batches, and the helpers
// of other files share these names.
namespace template_reading {
namespace {

constexpr std::string_view kHeadRule =
    "nothing may come before <head> but <!doctype html> and <html>";
constexpr size_t kDepthLimit = 256;

bool is_forbidden_element(std::string_view name) {
  // noscript is read as markup by a parser without scripts (gumbo) and as
  // raw text by one with them (the preview), so what it holds would be read
  // two ways.
  // keygen is one gumbo moves out of a <select> that keeps it in a browser.
  static constexpr std::array<std::string_view, 18> kForbidden = {
      "set",    "form",   "link",    "base",     "frame",    "embed",
      "audio",  "video",  "track",   "iframe",   "object",   "applet",
      "source", "portal", "animate", "frameset", "noscript", "keygen"};
  return std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end();
}

// Start tags that a browser drops as gumbo does: a second html, head or body
// (whose attributes join the first), table parts outside a table, and a
// select inside a select. Any other start tag gumbo drops (inside <select>)
// makes an element in a newer parser.
bool dropped_by_browsers_too(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kDropped = {
      "html",  "head", "body",  "caption", "col",   "colgroup",
      "tbody", "td",   "tfoot", "th",      "thead", "tr"};
  return name == "select" || std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end();
}

bool is_reference_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kReferences = {
      "src",    "href",   "data",     "cite",       "action",     "poster",
      "srcset", "usemap", "manifest", "xlink:href", "formaction", "background"};
  return std::find(kReferences.begin(), kReferences.end(), name) != kReferences.end();
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool has_raw_content(const GumboElement& e) {
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (e.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!unicode::is_white_space(unicode::next(text, i))) return false;
  }
  return true;
}

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const GumboVector& children_of(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
}

// One parse of the template's bytes after any byte-order mark (which the
// browser's decoder removes); positions are offsets into the whole text.
class Parse {
 public:
  Parse(std::string_view text, size_t skip) : text_(text) {
    const std::string_view body = text.substr(skip);
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
  }
  ~Parse() {
    if (deep_) flatten_gumbo_output(kGumboDefaultOptions, *output_);
    gumbo_destroy_output(&kGumboDefaultOptions, output_);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  const GumboNode& document() const { return *output_->document; }
  size_t at(const char* p) const { return static_cast<size_t>(p - text_.data()); }
  void mark_deep() { deep_ = true; }

 private:
  std::string_view text_;
  GumboOutput* output_;
  bool deep_ = false;
};

// The deepest nesting of a parse, marking it for a flat clean-up when it
// passes the limit.
size_t depth_of(Parse& parse) {
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack{{&parse.document(), 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT &&
        node->type != GUMBO_NODE_TEMPLATE)
      continue;
    const GumboVector& children = children_of(*node);
    for (unsigned i = 0; i < children.length; ++i)
      stack.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  if (deepest > kDepthLimit) parse.mark_deep();
  return deepest;
}

std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.length == 0) return "";
  gumbo_tag_from_original_text(&piece);
  return lowered_ascii(std::string_view(piece.data, piece.length));
}

std::string attribute_name(const GumboAttribute& a) {
  const std::string local = lowered_ascii(a.name);
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink:" + local;
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml:" + local;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return local == "xmlns" ? local : "xmlns:" + local;
    default:
      return local;
  }
}

// SVG presentation attributes whose value may be a url(): the browser reads
// them as CSS and loads what they name.
bool is_url_presentation_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kUrlProperties = {
      "fill",         "stroke",     "filter",     "mask",  "clip-path",
      "marker-start", "marker-mid", "marker-end", "cursor"};
  return std::find(kUrlProperties.begin(), kUrlProperties.end(), name) != kUrlProperties.end();
}

bool is_candidate_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The addresses of a srcset, split as the browser splits the list: an
// address runs to the next space (trailing commas cut off), and its
// descriptors run to the next comma outside parentheses.
std::vector<std::string_view> srcset_addresses(std::string_view value) {
  std::vector<std::string_view> addresses;
  size_t i = 0;
  while (true) {
    while (i < value.size() && (is_candidate_space(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) return addresses;
    const size_t start = i;
    while (i < value.size() && !is_candidate_space(value[i])) ++i;
    std::string_view address = value.substr(start, i - start);
    const bool ends_candidate = address.back() == ',';
    while (!address.empty() && address.back() == ',') address.remove_suffix(1);
    addresses.push_back(address);
    if (ends_candidate) continue;
    bool in_parens = false;
    for (; i < value.size(); ++i) {
      if (in_parens) {
        in_parens = value[i] != ')';
      } else if (value[i] == '(') {
        in_parens = true;
      } else if (value[i] == ',') {
        ++i;
        break;
      }
    }
  }
}

bool is_inside_reference(std::string_view address) {
  const std::string target = lowered_ascii(strip_whitespace_and_controls(address));
  return target.empty() || target[0] == '#' || target.rfind("data:image/", 0) == 0;
}

// One attribute by its qualified name and its value as the browser reads it
// (character references decoded); `svg` when it sits on an SVG element (or
// on a start tag whose element is unknown).
Result<void, Error> check_attribute(const std::string& name, std::string_view value, bool svg) {
  // xml:base is also one gumbo reads in the XML namespace and a browser
  // does not.
  if (name == "ping" || name == "srcdoc" || name == "http-equiv" || name == "xml:base") {
    return Err(Error::plain("dashboards must not contain " + name + " attributes"));
  }
  const std::string refused = name +
                              " may only reference #anchors or data:image resources: a "
                              "dashboard can't load or link to anything outside itself";
  if (name == "style" || (svg && is_url_presentation_attribute(name))) {
    if (auto style = check_stylesheet(value); !style) return Err(Error::plain(style.error()));
  } else if (name == "srcset") {
    for (std::string_view address : srcset_addresses(value)) {
      if (!is_inside_reference(address)) return Err(Error::plain(refused));
    }
  } else if (is_reference_attribute(name)) {
    if (!is_inside_reference(value)) return Err(Error::plain(refused));
  }
  return {};
}

const GumboAttribute* find_attribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && lowered_ascii(a->name) == name) return a;
  }
  return nullptr;
}

// The text content of a node: what a style applies and a script runs.
std::string text_content(const GumboNode& node) {
  std::string out;
  std::vector<const GumboNode*> stack{&node};
  while (!stack.empty()) {
    const GumboNode* at = stack.back();
    stack.pop_back();
    if (at->type == GUMBO_NODE_TEXT || at->type == GUMBO_NODE_WHITESPACE ||
        at->type == GUMBO_NODE_CDATA) {
      out += at->v.text.text;
    } else if (at->type == GUMBO_NODE_ELEMENT || at->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& children = at->v.element.children;
      for (unsigned i = children.length; i-- > 0;)
        stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
  }
  return out;
}

// A failure and where its markup starts, so that the first one in the text
// is the one given.
struct Failure {
  size_t at = SIZE_MAX;
  std::optional<Error> error;
  void note(size_t where, Error e) {
    if (where < at) {
      at = where;
      error = std::move(e);
    }
  }
};

struct Walk {
  const Parse& parse;
  CheckedTemplate checked;
  Failure failure;
  std::optional<size_t> head;  // where the head's start tag starts
  bool head_implicit = false;  // the parser made the head without a tag
  bool before_head_fault = false;
  bool data_seen = false;
  std::set<size_t> starts;  // where every element's start tag starts
  // Spans the tokenizer did not read in its data state: tags, comments,
  // raw text.
  std::vector<std::pair<size_t, size_t>> skipped;
};

void visit_script(Walk& w, const GumboNode& node, size_t start, bool placeable) {
  const GumboElement& e = node.v.element;
  if (e.original_end_tag.length == 0) {
    w.failure.note(start, Error::plain("a <script> element is never closed"));
    return;
  }
  const size_t end = w.parse.at(e.original_end_tag.data) + e.original_end_tag.length;
  if (find_attribute(e, "src") != nullptr) {
    w.failure.note(start,
                   Error::plain("<script src> can't load anything; write scripts inline, and use "
                                "<script data-quenmoor-lib=\"charts\"></script> for charts"));
    return;
  }
  const bool empty_body = is_blank(text_content(node));
  if (find_attribute(e, "data-quenmoor-data") != nullptr) {
    if (w.data_seen) {
      w.failure.note(
          start, Error::plain("dashboard.html must have only one data-quenmoor-data placeholder"));
      return;
    }
    const GumboAttribute* type = find_attribute(e, "type");
    if (type == nullptr || lowered_ascii(type->value) != "application/json" || !empty_body) {
      w.failure.note(
          start,
          Error::plain("the data placeholder must be exactly <script type=\"application/json\" "
                       "data-quenmoor-data></script>; the app fills it with data.json"));
      return;
    }
    // In SVG or a template the joined data would not be where the page
    // reads it, and in SVG it would be read as markup.
    if (!placeable) {
      w.failure.note(start, Error::plain("the data placeholder must be inside <head> or <body>"));
      return;
    }
    w.data_seen = true;
    w.checked.data_start = start;
    w.checked.data_end = end;
  } else if (const GumboAttribute* lib = find_attribute(e, "data-quenmoor-lib")) {
    const std::string value = lowered_ascii(lib->value);
    DashboardLibrary library;
    if (value == "charts") {
      library = DashboardLibrary::charts;
    } else if (value == "layout") {
      library = DashboardLibrary::layout;
    } else {
      w.failure.note(
          start, Error::plain("there is no bundled library called \"" + std::string(lib->value) +
                              "\"; use \"charts\" or \"layout\""));
      return;
    }
    if (!empty_body) {
      w.failure.note(start, Error::plain("a data-quenmoor-lib placeholder must be empty"));
      return;
    }
    if (!placeable) {
      w.failure.note(
          start, Error::plain("a data-quenmoor-lib placeholder must be inside <head> or <body>"));
      return;
    }
    w.checked.libraries.push_back(LibraryPlaceholder{start, end, library});
  }
}

// A foreign element below which the HTML rules build HTML elements: SVG's
// foreignObject, desc and title, MathML's token elements, and an
// annotation-xml that says it holds HTML.
bool is_integration_point(const GumboElement& e) {
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    return e.tag == GUMBO_TAG_FOREIGNOBJECT || e.tag == GUMBO_TAG_DESC || e.tag == GUMBO_TAG_TITLE;
  }
  if (e.tag_namespace != GUMBO_NAMESPACE_MATHML) return false;
  switch (e.tag) {
    case GUMBO_TAG_MI:
    case GUMBO_TAG_MO:
    case GUMBO_TAG_MN:
    case GUMBO_TAG_MS:
    case GUMBO_TAG_MTEXT:
      return true;
    case GUMBO_TAG_ANNOTATION_XML: {
      const GumboAttribute* encoding = find_attribute(e, "encoding");
      if (encoding == nullptr) return false;
      const std::string value = lowered_ascii(encoding->value);
      return value == "text/html" || value == "application/xhtml+xml";
    }
    default:
      return false;
  }
}

// gumbo follows an older edition of the standard here: a </p> or </br>
// inside <svg> or <math> makes an HTML element there and leaves the foreign
// element open, where a browser ends the foreign element and reads what
// follows as HTML (so a CDATA section, or a comment in an SVG style, that
// hides markup from this check would be live markup in the page). The
// standard never puts an HTML element straight below a foreign one that is
// no integration point, so such a tree is one the browser does not build.
std::optional<Error> foreign_parent_fault(const GumboNode& node) {
  const GumboElement& e = node.v.element;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML || node.parent == nullptr ||
      node.parent->type != GUMBO_NODE_ELEMENT)
    return std::nullopt;
  const GumboElement& parent = node.parent->v.element;
  if (parent.tag_namespace == GUMBO_NAMESPACE_HTML || is_integration_point(parent))
    return std::nullopt;
  const std::string name = element_name(e);
  if ((node.parse_flags & GUMBO_INSERTION_CONVERTED_FROM_END_TAG) != 0 ||
      (e.original_tag.length > 1 && e.original_tag.data[1] == '/')) {
    return Error::plain("dashboard.html has </" + name +
                        "> inside <svg> or <math>: a browser ends the <svg> or <math> element "
                        "there and reads what follows as HTML; close the <svg> or <math> element "
                        "first");
  }
  return Error::plain("dashboard.html has an HTML <" + name +
                      "> element straight inside an <svg> or <math> element, which a browser "
                      "reads differently; close the <svg> or <math> element first");
}

// gumbo writes a character reference past U+10FFFF as bytes that are no
// UTF-8, where a browser reads U+FFFD.
Error beyond_unicode() {
  return Error::plain(
      "dashboard.html has a character reference to a number that is no character (past "
      "&#x10FFFF;); write the character itself");
}

// A <nobr> straight inside a <nobr>, which the standard never builds (the
// second start tag closes the first) and gumbo does after a table.
bool is_nested_nobr(const GumboNode& node) {
  const GumboElement& e = node.v.element;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML || e.tag != GUMBO_TAG_NOBR) return false;
  const GumboNode* parent = node.parent;
  return parent != nullptr && parent->type == GUMBO_NODE_ELEMENT &&
         parent->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
         parent->v.element.tag == GUMBO_TAG_NOBR;
}

void visit_element(Walk& w, const GumboNode& node, bool foreign_or_template) {
  const GumboElement& e = node.v.element;
  const bool tagged = e.original_tag.length > 0 && e.original_tag.data != nullptr;
  const size_t start = tagged ? w.parse.at(e.original_tag.data) : SIZE_MAX;
  if (tagged) {
    w.starts.insert(start);
    w.skipped.push_back({start, start + e.original_tag.length});
  }
  if (e.original_end_tag.length > 0 && e.original_end_tag.data != nullptr) {
    const size_t end_tag = w.parse.at(e.original_end_tag.data);
    w.skipped.push_back({end_tag, end_tag + e.original_end_tag.length});
    if (tagged && has_raw_content(e)) w.skipped.push_back({start, end_tag});
  } else if (tagged && has_raw_content(e)) {
    w.skipped.push_back({start, SIZE_MAX});
  }
  const std::string name = element_name(e);
  // An element the parser made without a tag is placed after every tag.
  const size_t where = tagged ? start : SIZE_MAX - 1;
  if (is_forbidden_element(name)) {
    w.failure.note(where, Error::plain("dashboards must not contain <" + name + "> elements"));
  }
  if (auto fault = foreign_parent_fault(node)) w.failure.note(where, std::move(*fault));
  if (is_nested_nobr(node)) {
    w.failure.note(where, Error::plain("dashboard.html has a <nobr> straight inside another "
                                       "<nobr>, which browsers read differently; close the first "
                                       "one before opening the next"));
  }
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (!unicode::is_valid(a->value)) w.failure.note(where, beyond_unicode());
    if (auto checked =
            check_attribute(attribute_name(*a), a->value, e.tag_namespace == GUMBO_NAMESPACE_SVG);
        !checked) {
      w.failure.note(where, checked.error());
    }
  }
  const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
  if (html && e.tag == GUMBO_TAG_HEAD && !w.head) {
    w.head = tagged ? start : 0;
    w.head_implicit = !tagged;
    if (tagged) w.checked.head_end = start + e.original_tag.length;
  }
  if (e.tag == GUMBO_TAG_STYLE || name == "style") {
    if (auto style = check_stylesheet(text_content(node)); !style) {
      w.failure.note(where, Error::plain(style.error()));
    }
  }
  if (html && e.tag == GUMBO_TAG_SCRIPT && tagged)
    visit_script(w, node, start, !foreign_or_template);
  if (!html && name == "script" && tagged && find_attribute(e, "data-quenmoor-lib") != nullptr) {
    w.failure.note(start,
                   Error::plain("a data-quenmoor-lib placeholder must be inside <head> or <body>"));
  }
  if (!html && name == "script" && tagged && find_attribute(e, "data-quenmoor-data") != nullptr) {
    w.failure.note(start, Error::plain("the data placeholder must be inside <head> or <body>"));
  }
}

void walk_tree(Walk& w) {
  struct Frame {
    const GumboNode* node;
    bool foreign_or_template;
  };
  std::vector<Frame> stack{{&w.parse.document(), false}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    const GumboNode& node = *frame.node;
    bool inner = frame.foreign_or_template;
    switch (node.type) {
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node.v.element;
        const bool is_html_element =
            e.tag_namespace == GUMBO_NAMESPACE_HTML && e.tag == GUMBO_TAG_HTML;
        const bool is_head = e.tag_namespace == GUMBO_NAMESPACE_HTML && e.tag == GUMBO_TAG_HEAD;
        if (!w.head && !is_html_element && !is_head) w.before_head_fault = true;
        visit_element(w, node, inner);
        inner =
            inner || node.type == GUMBO_NODE_TEMPLATE || e.tag_namespace != GUMBO_NAMESPACE_HTML;
        break;
      }
      case GUMBO_NODE_COMMENT: {
        const GumboStringPiece& piece = node.v.text.original_text;
        if (piece.data != nullptr) {
          const size_t at = w.parse.at(piece.data);
          w.skipped.push_back({at, at + piece.length});
        }
        break;
      }
      case GUMBO_NODE_WHITESPACE:
        break;
      case GUMBO_NODE_CDATA: {
        const GumboStringPiece& piece = node.v.text.original_text;
        if (piece.data != nullptr) {
          const size_t at = w.parse.at(piece.data);
          w.skipped.push_back({at, at + piece.length});
        }
        [[fallthrough]];
      }
      default:
        if (!w.head) w.before_head_fault = true;
        if (node.type == GUMBO_NODE_TEXT && !unicode::is_valid(node.v.text.text)) {
          const GumboStringPiece& piece = node.v.text.original_text;
          w.failure.note(piece.data != nullptr ? w.parse.at(piece.data) : SIZE_MAX - 1,
                         beyond_unicode());
        }
        break;
    }
    if (node.type == GUMBO_NODE_DOCUMENT || node.type == GUMBO_NODE_ELEMENT ||
        node.type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& children = children_of(node);
      for (unsigned i = children.length; i-- > 0;)
        stack.push_back({static_cast<const GumboNode*>(children.data[i]), inner});
    }
  }
}

// The start tags that made no element: read where the tokenizer was in its
// data state, judged by the element and attribute rules. Answers where the
// first dropped head start tag stands, if any.
std::optional<size_t> judge_dropped_tags(Walk& w, std::string_view text, size_t from) {
  std::sort(w.skipped.begin(), w.skipped.end());
  std::optional<size_t> dropped_head;
  size_t next_skip = 0;
  size_t i = from;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < text.size()) {
    while (next_skip < w.skipped.size() && w.skipped[next_skip].second <= i) ++next_skip;
    if (next_skip < w.skipped.size() && w.skipped[next_skip].first <= i) {
      i = std::min(text.size(), w.skipped[next_skip].second);
      continue;
    }
    const size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    if (next_skip < w.skipped.size() && w.skipped[next_skip].first <= lt) {
      i = w.skipped[next_skip].first;
      continue;
    }
    if (lt + 1 >= text.size()) break;
    const char c = text[lt + 1];
    const bool start_tag = is_alpha(c);
    const bool end_tag = c == '/' && lt + 2 < text.size() && is_alpha(text[lt + 2]);
    if (!start_tag && !end_tag && c != '!' && c != '?') {
      i = lt + 1;
      continue;
    }
    if (!start_tag && !end_tag) {
      // A doctype the tree builder ignored; comments are skipped spans.
      const size_t gt = text.find('>', lt);
      i = gt == std::string_view::npos ? text.size() : gt + 1;
      continue;
    }
    size_t name_end = lt + (start_tag ? 1 : 2);
    while (name_end < text.size() && text[name_end] != '\t' && text[name_end] != '\n' &&
           text[name_end] != '\f' && text[name_end] != '\r' && text[name_end] != ' ' &&
           text[name_end] != '/' && text[name_end] != '>')
      ++name_end;
    const RawTag tag = scan_tag_attributes(text, name_end);
    i = std::max(tag.end, lt + 1);
    if (!start_tag || w.starts.count(lt) > 0) continue;
    const std::string name = lowered_ascii(text.substr(lt + 1, name_end - lt - 1));
    if (name == "head" && !dropped_head) dropped_head = lt;
    if (is_forbidden_element(name)) {
      w.failure.note(lt, Error::plain("dashboards must not contain <" + name + "> elements"));
    }
    for (const auto& attribute : tag.attributes) {
      if (auto checked = check_attribute(lowered_ascii(attribute.name),
                                         decode_char_refs(attribute.value), true);
          !checked) {
        w.failure.note(lt, checked.error());
      }
    }
    if (!dropped_by_browsers_too(name)) {
      w.failure.note(lt, Error::plain("dashboard.html has a <" + name +
                                      "> tag where an HTML parser drops it (inside <select>, or "
                                      "after the page's end); move it into <head> or <body>"));
    }
  }
  return dropped_head;
}

std::string policy_element_text() {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kDashboardCsp) +
         "\">";
}

}  // namespace
}  // namespace template_reading

using template_reading::depth_of;
using template_reading::judge_dropped_tags;
using template_reading::kDepthLimit;
using template_reading::kHeadRule;
using template_reading::Parse;
using template_reading::policy_element_text;
using template_reading::Walk;
using template_reading::walk_tree;

Result<CheckedTemplate, Error> check_dashboard_template(std::string_view text) {
  if (text.size() > kTemplateMaxBytes) {
    return Err(
        Error::plain("dashboard.html exceeds 2 MB; keep data in data.json, not the template"));
  }
  const size_t bom = text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
  const std::string too_deep =
      "dashboard.html must not nest elements more than " + std::to_string(kDepthLimit) + " deep";
  // The tree builder's cost grows with the square of the nesting, so a text
  // whose raw tags nest far too deep is parsed up to that point first.
  if (const size_t cut = nesting_estimate_cut(text.substr(bom)); cut != std::string_view::npos) {
    Parse prefix(text.substr(0, bom + cut), bom);
    if (depth_of(prefix) > kDepthLimit) return Err(Error::plain(too_deep));
  }
  Parse parse(text, bom);
  if (depth_of(parse) > kDepthLimit) return Err(Error::plain(too_deep));

  Walk w{parse, CheckedTemplate{text, 0, 0, 0, {}}, {}, {}, false, false, false, {}, {}};
  walk_tree(w);
  const std::optional<size_t> dropped_head = judge_dropped_tags(w, text, bom);
  if (w.failure.error) return Err(std::move(*w.failure.error));

  std::stable_sort(
      w.checked.libraries.begin(), w.checked.libraries.end(),
      [](const LibraryPlaceholder& a, const LibraryPlaceholder& b) { return a.start < b.start; });
  if (!w.head || (w.head_implicit && !dropped_head)) {
    return Err(Error::plain("dashboard.html needs a <head> element"));
  }
  if (!w.data_seen) {
    return Err(
        Error::plain("dashboard.html needs a data placeholder: <script type=\"application/json\" "
                     "data-quenmoor-data></script>"));
  }
  // A head start tag the parser dropped is where the author thought the
  // head began: whatever stood before it made the head already.
  if (w.head_implicit) {
    if (w.checked.data_start < *dropped_head) {
      return Err(Error::plain("the data placeholder must be inside <head> or <body>"));
    }
    return Err(Error::plain(std::string(kHeadRule)));
  }
  if (w.checked.data_start < w.checked.head_end) {
    return Err(Error::plain("the data placeholder must be inside <head> or <body>"));
  }
  for (const auto& library : w.checked.libraries) {
    if (library.start < w.checked.head_end) return Err(Error::plain(std::string(kHeadRule)));
  }
  // The measured copy goes right after the first policy element of the
  // joined page; one written ahead of the head (in a comment or an
  // attribute) would take the measuring script there.
  if (w.before_head_fault ||
      text.substr(0, w.checked.head_end).find(policy_element_text()) != std::string_view::npos) {
    return Err(Error::plain(std::string(kHeadRule)));
  }
  return std::move(w.checked);
}

std::string preview_csp(std::string_view frame_ancestors) {
  return "sandbox allow-scripts; " + std::string(kDashboardCsp) + "; frame-ancestors " +
         std::string(frame_ancestors);
}

std::optional<std::string> extract_page_title(std::string_view html) {
  const std::string lower = template_reading::lowered_ascii(html);
  const size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  const size_t close = lower.find("</title", gt);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view title = unicode::trim_white_space(html.substr(gt + 1, close - gt - 1));
  if (title.empty() || title.size() > 300) return std::nullopt;
  return std::string(title);
}

}  // namespace qm::tools::dashboard
