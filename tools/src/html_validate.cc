#include "tools/html_validate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/ascii.h"
#include "html_cleaned_address.h"
#include "html_names.h"
#include "tools/css_rules.h"
#include "tools/html_markup.h"
#include "tools/html_nesting.h"

namespace qm::tools {
namespace {

constexpr std::string_view kTooLarge = "HTML exceeds 2 MB";

std::string nesting_message() {
  return "HTML must not nest elements more than " + std::to_string(PageTree::kDepthLimit) + " deep";
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr NameSet kRefusedElements(std::to_array<std::string_view>(
    {"form",   "link",    "base",    "frame",    "embed",         "audio",
     "video",  "track",   "model",   "script",   "iframe",        "object",
     "applet", "source",  "portal",  "frameset", "noscript",      "fencedframe",
     "set",    "animate", "handler", "listener", "animatemotion", "animatetransform"}));

constexpr NameSet kAddressAttributes(std::to_array<std::string_view>(
    {"src", "href", "action", "xlink:href", "formaction", "poster", "background", "data", "cite",
     "usemap", "manifest", "lowsrc", "dynsrc", "longdesc", "codebase", "archive", "classid",
     "attributionsrc"}));

// What the attribute rules need to know of the element they sit on.
struct ElementRules {
  NodeNamespace space;
  bool links_allowed;  // `a` and `area`, whose href may go to web pages
};

Result<void, std::string> check_address(const ElementRules& element, std::string_view attribute,
                                        std::string_view value) {
  if (is_anchor_or_data_image(value)) return {};
  if (attribute == "href" && element.links_allowed &&
      (cleaned_address_starts_with(value, "https://") ||
       cleaned_address_starts_with(value, "http://") ||
       cleaned_address_starts_with(value, "mailto:")))
    return {};
  return Err(std::string(attribute) +
             " may only reference #anchors or data:image resources (links in <a> may use https or "
             "mailto)");
}

bool is_candidate_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

Result<void, std::string> check_candidates(std::string_view attribute, std::string_view value) {
  if (value.find_first_of("()") != std::string_view::npos)
    return Err(std::string(attribute) + " must not contain parentheses");
  size_t i = 0;
  while (true) {
    while (i < value.size() && (is_candidate_space(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) return {};
    const size_t start = i;
    while (i < value.size() && !is_candidate_space(value[i])) ++i;
    std::string_view address = value.substr(start, i - start);
    bool trimmed = false;
    while (!address.empty() && address.back() == ',') {
      address.remove_suffix(1);
      trimmed = true;
    }
    if (!trimmed) {
      const size_t comma = value.find(',', i);
      i = comma == std::string_view::npos ? value.size() : comma + 1;
    }
    if (!is_anchor_or_data_image(address))
      return Err("every " + std::string(attribute) +
                 " candidate may only reference #anchors or data:image resources");
  }
}

// `name` as written; the rules compare it lowered.
Result<void, std::string> check_attribute(const ElementRules& element, std::string_view name,
                                          std::string_view value) {
  if (name.size() >= 2 && ascii_lower(name[0]) == 'o' && ascii_lower(name[1]) == 'n')
    return Err("HTML must not contain event handler attributes (" + lowered(name) + ")");
  const LoweredName lowered_name(name);
  const std::string_view n = lowered_name.view();
  if (n == "ping" || n == "srcdoc" || n == "http-equiv")
    return Err("HTML must not contain " + std::string(n) + " attributes");
  if (n == "style") return check_stylesheet(value);
  if (n == "srcset" || n == "imagesrcset") return check_candidates(n, value);
  if (kAddressAttributes.contains(n)) return check_address(element, n, value);
  if (element.space != NodeNamespace::html) return check_stylesheet(value);
  return {};
}

// The element's own rule; on success, what its attributes' rules need.
Result<ElementRules, std::string> check_element_name(NodeNamespace space,
                                                     std::string_view local_name) {
  const LoweredName name(local_name);
  if (kRefusedElements.contains(name.view()))
    return Err("HTML must not contain <" + std::string(name.view()) + "> elements");
  return ElementRules{space, name.view() == "a" || name.view() == "area"};
}

// The texts below a style element, in document order, template contents
// left out.
std::string joined_text(const PageTree& tree, size_t element) {
  std::string out;
  std::vector<size_t> stack;
  auto below = tree.first_child(element);
  while (below || !stack.empty()) {
    if (!below) {
      below = tree.next_sibling(stack.back());
      stack.pop_back();
      continue;
    }
    out += tree.text(*below);
    stack.push_back(*below);
    below = tree.first_child(*below);
  }
  return out;
}

Result<void, std::string> check_tree_elements(const PageTree& tree) {
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree.kind(i) != NodeKind::element) continue;
    const ElementName name = tree.element_name(i);
    if (auto checked = check_element_rules(name.space, name.local, tree.attributes(i));
        !checked.ok())
      return checked;
    if (ascii_iequals(name.local, "style"))
      if (auto checked = check_stylesheet(joined_text(tree, i)); !checked.ok()) return checked;
  }
  return {};
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_name_byte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ' && c != '/' && c != '>';
}

// Where the text of a style element that starts at `from` ends: at the
// first "</style" (any case) followed by a space, "/" or ">", as a browser
// ends it, or at the end of the page.
size_t style_text_end(std::string_view html, size_t from) {
  for (size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    if (html.size() - at < 8) break;
    if (ascii_iequals(html.substr(at + 2, 5), "style") && !is_tag_name_byte(html[at + 7]))
      return at;
  }
  return html.size();
}

// A style's text as an SVG or MathML style element holds it: markup and
// comments left out, CDATA sections kept as written, references decoded
// elsewhere.
std::string foreign_style_text(std::string_view raw) {
  std::string out, run;
  auto flush = [&] {
    out += run.find('&') == std::string::npos ? run : decode_char_refs(run);
    run.clear();
  };
  size_t i = 0;
  while (i < raw.size()) {
    const size_t lt = raw.find('<', i);
    run.append(raw.substr(i, (lt == std::string_view::npos ? raw.size() : lt) - i));
    if (lt == std::string_view::npos) break;
    const std::string_view rest = raw.substr(lt);
    auto skip_to = [&](size_t close, size_t length) {
      i = close == std::string_view::npos ? raw.size() : close + length;
    };
    if (rest.starts_with("<![CDATA[")) {
      flush();
      const size_t close = raw.find("]]>", lt + 9);
      out.append(
          raw.substr(lt + 9, (close == std::string_view::npos ? raw.size() : close) - lt - 9));
      skip_to(close, 3);
    } else if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" end where they start; "--!>" ends one too.
      const size_t arrow = raw.find("-->", lt + 2), bang = raw.find("--!>", lt + 2);
      if (bang < arrow)
        skip_to(bang, 4);
      else
        skip_to(arrow, 3);
    } else if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || rest[1] == '/')) {
      skip_to(raw.find('>', lt + 1), 1);
    } else if (rest.size() > 1 && is_letter(rest[1])) {
      size_t name_end = lt + 1;
      while (name_end < raw.size() && is_tag_name_byte(raw[name_end])) ++name_end;
      i = visit_tag_attributes(raw, name_end, [](const RawAttribute&) {});
    } else {
      run += '<';
      i = lt + 1;
    }
  }
  flush();
  return out;
}

// The stylesheet rules over a style's text as an HTML style element holds
// it and, when it may be one, as a foreign one does.
Result<void, std::string> check_raw_style_text(std::string_view text, bool may_be_foreign) {
  if (auto checked = check_stylesheet(text); !checked.ok()) return checked;
  if (!may_be_foreign || text.find_first_of("<&") == std::string_view::npos) return {};
  return check_stylesheet(foreign_style_text(text));
}

}  // namespace

Result<void, std::string> check_element_rules(NodeNamespace space, std::string_view local_name,
                                              std::span<const AttributeView> attributes) {
  auto element = check_element_name(space, local_name);
  if (!element.ok()) return Err(std::move(element.error()));
  for (const auto& attribute : attributes)
    if (auto checked = check_attribute(*element, attribute.local, attribute.value); !checked.ok())
      return checked;
  return {};
}

Result<void, std::string> check_element_rules(NodeNamespace space, std::string_view local_name,
                                              const std::vector<PageAttribute>& attributes) {
  std::vector<AttributeView> views;
  views.reserve(attributes.size());
  for (const auto& attribute : attributes) {
    AttributeView view;
    if (attribute.name.prefix) view.prefix = *attribute.name.prefix;
    view.space = attribute.name.space;
    view.local = attribute.name.local;
    view.value = attribute.value;
    views.push_back(view);
  }
  return check_element_rules(space, local_name, views);
}

bool page_tree_within_depth(const PageTree& tree) {
  std::vector<uint8_t> visited(tree.size(), 0);
  struct Step {
    size_t node, depth;
  };
  std::vector<Step> stack;
  auto walk_from = [&](size_t root) {
    if (visited[root]) return true;
    stack.assign(1, {root, 0});
    visited[root] = 1;
    while (!stack.empty()) {
      const Step at = stack.back();
      stack.pop_back();
      if (at.depth > PageTree::kDepthLimit) return false;
      auto visit = [&](size_t child) {
        if (visited[child]) return;
        visited[child] = 1;
        stack.push_back({child, at.depth + 1});
      };
      if (const auto contents = tree.template_contents_of(at.node)) visit(*contents);
      for (auto child = tree.first_child(at.node); child; child = tree.next_sibling(*child))
        visit(*child);
    }
    return true;
  };
  if (!walk_from(0)) return false;
  for (size_t i = 0; i < tree.size(); ++i)
    if (!tree.parent(i) && tree.kind(i) != NodeKind::document && !walk_from(i)) return false;
  for (size_t i = 0; i < tree.size(); ++i)
    if (!tree.parent(i) && !walk_from(i)) return false;
  return true;
}

Result<void, std::string> check_raw_start_tags(std::string_view html) {
  Result<void, std::string> verdict;
  // gumbo drops a style start tag only inside a select (or a frameset,
  // refused anyway), and a style is foreign only inside SVG or MathML: a
  // tag of those before it is what makes its text worth reading here.
  bool after_select = false, after_foreign = false;
  // Where the text of the last style judged ends: a style tag before it
  // lies in that text, which has been judged whole.
  size_t style_end = 0;
  for (size_t lt = html.find('<'); lt != std::string_view::npos && verdict.ok();
       lt = html.find('<', lt + 1)) {
    if (lt + 1 >= html.size() || !is_letter(html[lt + 1])) continue;
    size_t name_end = lt + 1;
    while (name_end < html.size() && is_tag_name_byte(html[name_end])) ++name_end;
    // The namespace is unknown here: the tree has judged the foreign
    // elements it kept by the stricter rule.
    const std::string_view name = html.substr(lt + 1, name_end - lt - 1);
    auto element = check_element_name(NodeNamespace::html, name);
    if (!element.ok()) return Err(std::move(element.error()));
    const size_t tag_end = visit_tag_attributes(html, name_end, [&](const RawAttribute& raw) {
      if (!verdict.ok()) return;
      // Only values holding a reference are decoded; the rest are judged
      // where they lie.
      if (raw.value.find('&') == std::string_view::npos)
        verdict = check_attribute(*element, raw.name, raw.value);
      else
        verdict = check_attribute(*element, raw.name, decode_char_refs(raw.value));
    });
    after_select = after_select || ascii_iequals(name, "select");
    after_foreign = after_foreign || ascii_iequals(name, "svg") || ascii_iequals(name, "math");
    // The tree judged the styles it kept; gumbo drops a style inside a
    // select, whose text a browser that keeps the select's contents applies.
    if (verdict.ok() && after_select && lt >= style_end && ascii_iequals(name, "style")) {
      style_end = style_text_end(html, tag_end);
      verdict = check_raw_style_text(html.substr(tag_end, style_end - tag_end), after_foreign);
    }
  }
  return verdict;
}

Result<void, std::string> validate_html_page(std::string_view html) {
  if (html.size() > kHtmlPageLimit) return Err(std::string(kTooLarge));
  // A page whose raw tags nest far too deep is judged on the text before
  // that point first, which keeps gumbo's cost bounded; only a tree that
  // really is too deep refuses it.
  if (const size_t cut = nesting_estimate_cut(html); cut != std::string_view::npos) {
    const PageTree prefix = parse_page_tree(html.substr(0, cut));
    if (prefix.too_deep() || !page_tree_within_depth(prefix)) return Err(nesting_message());
  }
  const PageTree tree = parse_page_tree(html);
  if (tree.too_deep() || !page_tree_within_depth(tree)) return Err(nesting_message());
  if (auto checked = check_tree_elements(tree); !checked.ok()) return checked;
  return check_raw_start_tags(html);
}

}  // namespace qm::tools
