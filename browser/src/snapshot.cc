/*
 * Turns the browser's flat list of accessibility nodes into an indented text outline in which
 * elements can be pointed at by ref. render() indexes the nodes and picks the root, render_node()
 * walks the tree, and ax_visit_node() settles whether a node is written, passed through or dropped
 * with its children. They share one Writer, which holds the text, its byte budget and the ref
 * table. Once write_line() meets a line that does not fit, the Writer is marked truncated and the
 * walk stops.
 */
#include "browser/snapshot.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"

namespace qm::browser::snapshot {
namespace {

bool role_in(std::string_view role, std::initializer_list<std::string_view> roles) {
  for (std::string_view r : roles)
    if (r == role) return true;
  return false;
}

// These get a ref whether or not the node says it is focusable.
bool interactive_role(std::string_view role) {
  return role_in(
      role,
      {"button",        "link",       "textbox", "searchbox",  "checkbox", "combobox",
       "radio",         "switch",     "slider",  "spinbutton", "menuitem", "menuitemcheckbox",
       "menuitemradio", "option",     "tab",     "treeitem",   "listbox",  "DisclosureTriangle",
       "ToggleButton",  "PopUpButton"});
}

// These add no line of their own, and their children appear at the depth they would have had. A
// focusable paragraph is still written, because a node that wants a ref is not treated as
// transparent.
bool transparent_role(std::string_view role) {
  return role_in(role, {"Iframe",
                        "RootWebArea",
                        "generic",
                        "none",
                        "presentation",
                        "paragraph",
                        "Section",
                        "LabelText",
                        "LayoutTable",
                        "LayoutTableRow",
                        "LayoutTableCell",
                        "MenuListPopup",
                        "strong",
                        "emphasis",
                        "time",
                        "mark",
                        "code",
                        "Pre",
                        "Abbr",
                        "superscript",
                        "subscript",
                        "Ruby",
                        "GenericContainer",
                        "DescriptionListTerm",
                        "DescriptionListDetail"});
}

// The name of such a node is often the very text inside it. It is handed down as context so that
// the text is not said twice: a button "Save" gives no further line "text: Save".
bool context_role(std::string_view role) {
  return role_in(role, {"button",
                        "link",
                        "checkbox",
                        "radio",
                        "switch",
                        "menuitem",
                        "menuitemcheckbox",
                        "menuitemradio",
                        "option",
                        "tab",
                        "treeitem",
                        "ToggleButton",
                        "PopUpButton",
                        "heading",
                        "cell",
                        "columnheader",
                        "rowheader",
                        "gridcell",
                        "label",
                        "legend",
                        "caption",
                        "figcaption"});
}

// Null for a missing member and for a value that is not an object, so lookups can be chained on
// JSON of whatever shape. The pointer is into the caller's JSON and must not outlive it.
const Json* ax_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// `node`.`name`.`value` when it is text.
std::string ax_value_text(const Json& node, std::string_view name) {
  const Json* outer = ax_member(node, name);
  if (!outer) return {};
  const Json* inner = ax_member(*outer, "value");
  if (!inner || !inner->is_string()) return {};
  return inner->get<std::string>();
}

// Names and values are written between double quotes, so one inside would seem to end them early:
// say "hi" becomes say 'hi'.
std::string single_quoted(std::string text) {
  for (char& c : text)
    if (c == '"') c = '\'';
  return text;
}

// An unsigned number above INT64_MAX has no signed counterpart and gives none, as does a fraction.
std::optional<int64_t> ax_integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX))
    return std::nullopt;
  return value->get<int64_t>();
}

// Flags are written in this order, whatever order the node lists its properties in.
constexpr std::string_view kAxFlags[] = {"checked",  "pressed",  "selected", "expanded",
                                         "disabled", "required", "readonly", "invalid"};

// One node waiting on the walk's stack, its context shared by its siblings.
struct AxPending {
  const std::string* id;
  size_t depth;
  std::shared_ptr<const std::string> context;
};

// The node's own work: writes its line, and gives the context its children
// get, or none when they are not to be visited.
struct AxVisit {
  bool children = false;
  size_t child_depth = 0;
  std::shared_ptr<const std::string> context;
};

// An empty result tells the walk to leave out the children. Otherwise they are passed through at
// the same depth and with the same context, or go one level deeper under the line written here.
AxVisit ax_visit_node(const Json& node, size_t depth,
                      const std::shared_ptr<const std::string>& context, Writer& writer) {
  const std::string role = ax_value_text(node, "role");
  // InlineTextBox nodes are the laid-out pieces of a StaticText node, so they would repeat its
  // text.
  if (role == "LineBreak" || role == "ListMarker" || role == "InlineTextBox") return {};
  const Json* ignored_member = ax_member(node, "ignored");
  const bool ignored =
      ignored_member && ignored_member->is_boolean() && ignored_member->get<bool>();
  const std::string name = clip(ax_value_text(node, "name"), kNameChars);

  if (role == "StaticText" && !ignored) {
    if (name.empty()) return {};
    // A part is enough to count as said: the text "Save" is dropped under a button named "Save
    // all".
    if (context && context->find(name) != std::string::npos) return {};
    // Text right after text at the same depth joins its line: "Hello" and then "world" give "text:
    // Hello world". When the budget has no room for that, write_line() below marks the outline
    // truncated.
    if (writer.last_text && writer.last_text_depth == depth &&
        writer.out.size() + name.size() < writer.budget) {
      writer.out += ' ';
      writer.out += name;
      return {};
    }
    write_line(writer, depth, "text: " + name);
    // Set after the call, because write_line() clears it.
    writer.last_text = true;
    writer.last_text_depth = depth;
    return {};
  }

  const auto focusable_value = property(node, "focusable");
  const bool focusable =
      focusable_value && focusable_value->is_boolean() && focusable_value->get<bool>();
  const bool wants_ref =
      interactive_role(role) ||
      (focusable && !role_in(role, {"RootWebArea", "WebArea", "Iframe", "generic"}));
  // An ignored node is passed through instead of dropped, since its children may be worth showing.
  const bool transparent =
      ignored || (role == "group" && name.empty()) || (!wants_ref && transparent_role(role));
  if (transparent) return {true, depth, context};

  std::string line = role;
  if (!name.empty()) line += " \"" + single_quoted(name) + "\"";
  const std::string value = clip(ax_value_text(node, "value"), kValueChars);
  if (!value.empty()) line += " value=\"" + single_quoted(value) + "\"";
  for (std::string_view flag : kAxFlags) {
    const auto flag_value = property(node, flag);
    if (!flag_value) continue;
    // A boolean true gives [disabled], while text gives its value too, as in [checked=mixed].
    // False is not written.
    if (flag_value->is_boolean() && flag_value->get<bool>()) {
      line += " [" + std::string(flag) + "]";
    } else if (flag_value->is_string() && (*flag_value == "true" || *flag_value == "mixed")) {
      line += " [" + std::string(flag) + "=" + flag_value->get<std::string>() + "]";
    }
  }
  if (const auto level = property(node, "level")) {
    if (const auto number = ax_integer(&*level); number && *number >= 0)
      line += " [level=" + std::to_string(*number) + "]";
  }
  if (role == "link") {
    const auto url = property(node, "url");
    // Links of other kinds, such as javascript:, are written without an address.
    if (url && url->is_string() && url->get_ref<const std::string&>().starts_with("http"))
      line += " <" + clip(url->get<std::string>(), kValueChars) + ">";
  }
  if (wants_ref)
    if (const auto backend = ax_integer(ax_member(node, "backendDOMNodeId")))
      line += " [ref=" + writer.refs.ref_for(*backend) + "]";
  write_line(writer, depth, line);

  // What this line has said becomes the children's context and replaces the one from above. If
  // there is nothing to pass, the older context goes on down.
  std::string passed;
  if (context_role(role) && !name.empty()) passed = name;
  if (!value.empty()) passed += (passed.empty() ? "" : "\n") + value;
  return {true, depth + 1,
          passed.empty() ? context : std::make_shared<const std::string>(std::move(passed))};
}

}  // namespace

// A line goes in whole or not at all. Its cost is in bytes and includes the indent, the dash with
// its space and the line break: 10 bytes at depth 2 cost 10 + 4 + 3 = 17.
void write_line(Writer& writer, size_t depth, std::string_view line) {
  if (writer.truncated) return;
  const size_t needed = writer.out.size() + line.size() + 2 * depth + 3;
  if (needed > writer.budget) {
    writer.truncated = true;
    return;
  }
  if (!writer.out.empty()) writer.out += '\n';
  writer.out.append(2 * depth, ' ');
  writer.out += "- ";
  writer.out += line;
  writer.last_text = false;
}

std::string collapse_white_space(std::string_view text) {
  const std::string valid = unicode::lossy(text);
  std::string joined;
  bool space = false;
  for (size_t i = 0; i < valid.size();) {
    const size_t start = i;
    if (unicode::is_white_space(unicode::next(valid, i))) {
      // A space is noted here and written only before the next visible character, which drops
      // white space at both ends: " a  b " gives "a b".
      space = !joined.empty();
      continue;
    }
    if (space) joined += ' ';
    space = false;
    joined.append(valid, start, i - start);
  }
  return joined;
}

// The limit is in characters, counted after white space is collapsed, and the ellipsis comes on
// top of it: "abcdef" cut at 3 gives "abc…".
std::string clip(std::string_view text, size_t n) {
  std::string joined = collapse_white_space(text);
  if (unicode::count_chars(joined) <= n) return joined;
  joined.resize(unicode::offset_of_char(joined, n));
  return joined + "…";
}

// Gives a copy of the inner value of the first entry with this name. It may be of any JSON type,
// so callers check before reading it.
std::optional<Json> property(const Json& node, std::string_view name) {
  const Json* list = ax_member(node, "properties");
  if (!list || !list->is_array()) return std::nullopt;
  for (const Json& entry : *list) {
    const Json* entry_name = ax_member(entry, "name");
    if (!entry_name || !entry_name->is_string() || *entry_name != name) continue;
    const Json* value = ax_member(entry, "value");
    if (!value) return std::nullopt;
    const Json* inner = ax_member(*value, "value");
    if (!inner) return std::nullopt;
    return *inner;
  }
  return std::nullopt;
}

void render_node(const NodeIndex& index, const std::string& id, size_t depth,
                 const std::optional<std::string>& context, Writer& writer) {
  if (index.empty()) return;
  std::unordered_set<std::string_view> visited;
  std::vector<AxPending> stack;
  stack.push_back({&id, depth, context ? std::make_shared<const std::string>(*context) : nullptr});
  std::vector<const std::string*> children;
  // An explicit stack instead of recursion keeps a deeply nested page from using up the call
  // stack.
  while (!stack.empty() && !writer.truncated) {
    const AxPending next = std::move(stack.back());
    stack.pop_back();
    if (next.depth > kMaxDepth) continue;
    const auto found = index.find(*next.id);
    if (found == index.end()) {
      // The walk goes on without the absent node, and the caller learns which ids had none.
      if (writer.missing) writer.missing->push_back(*next.id);
      continue;
    }
    // A node named as a child twice, or below itself, is shown once, so a loop in the ids comes to
    // an end.
    if (!visited.insert(found->first).second) continue;
    const Json& node = *found->second;
    const AxVisit visit = ax_visit_node(node, next.depth, next.context, writer);
    if (!visit.children) continue;
    const Json* ids = ax_member(node, "childIds");
    if (!ids || !ids->is_array()) continue;
    children.clear();
    for (const Json& child : *ids)
      if (child.is_string()) children.push_back(&child.get_ref<const std::string&>());
    // The last one pushed is visited first. Children a, b, c are pushed as c, b, a, so a and what
    // lies under it come out before b.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back({*it, visit.child_depth, visit.context});
  }
}

Outline render(const Json& nodes, RefTable& refs, size_t budget,
               std::vector<std::string>* missing) {
  Outline outline;
  if (!nodes.is_array() || nodes.empty()) return outline;
  const NodeIndex index = index_nodes(nodes);
  // The first node without a parentId is the root. If they all have one, the first in the list
  // stands in.
  const Json* root = &nodes.front();
  for (const Json& node : nodes)
    if (!ax_member(node, "parentId")) {
      root = &node;
      break;
    }
  outline.title = clip(ax_value_text(*root, "name"), kNameChars);
  Writer writer{.out = {}, .refs = refs, .budget = budget, .missing = missing};
  if (const Json* id = ax_member(*root, "nodeId"); id && id->is_string())
    render_node(index, id->get<std::string>(), 0, std::nullopt, writer);
  outline.text = std::move(writer.out);
  outline.truncated = writer.truncated;
  return outline;
}

}  // namespace qm::browser::snapshot
