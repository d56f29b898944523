#include "tools/dashboard/template.h"

#include <array>
#include <string>

#include "base/unicode.h"
#include "tools/css_rules.h"
#include "tools/html_markup.h"

namespace qm::tools::dashboard {
namespace {

constexpr std::string_view kHeadRule =
    "nothing may come before <head> but <!doctype html> and <html>";

bool is_markup_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_forbidden_element(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kForbidden = {
      "set",   "form",   "link",   "base",   "frame",  "embed",  "audio",   "video",
      "track", "iframe", "object", "applet", "source", "portal", "animate", "frameset"};
  for (auto forbidden : kForbidden) {
    if (name == forbidden) return true;
  }
  return false;
}

bool is_reference_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kReferences = {
      "src",    "href",   "data",     "cite",       "action",     "poster",
      "srcset", "usemap", "manifest", "xlink:href", "formaction", "background"};
  for (auto reference : kReferences) {
    if (name == reference) return true;
  }
  return false;
}

bool is_blank_body(std::string_view text) {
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

const RawAttribute* find_attribute(const RawTag& tag, std::string_view name) {
  for (const auto& attribute : tag.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

Result<void, Error> check_attributes(const RawTag& tag) {
  for (const auto& attribute : tag.attributes) {
    const std::string name(attribute.name);
    if (name == "ping" || name == "srcdoc" || name == "http-equiv") {
      return Err(Error::plain("dashboards must not contain " + name + " attributes"));
    }
    if (name == "style") {
      if (auto style = check_stylesheet(attribute.value); !style) {
        return Err(Error::plain(style.error()));
      }
    } else if (is_reference_attribute(name)) {
      const std::string target = strip_whitespace_and_controls(decode_char_refs(attribute.value));
      if (!target.empty() && target[0] != '#' && target.rfind("data:image/", 0) != 0) {
        return Err(Error::plain(name + " may only reference #anchors or data:image resources: a "
                                       "dashboard can't load or link to anything outside itself"));
      }
    }
  }
  return {};
}

}  // namespace

Result<CheckedTemplate, Error> check_dashboard_template(std::string_view text) {
  if (text.size() > kTemplateMaxBytes) {
    return Err(
        Error::plain("dashboard.html exceeds 2 MB; keep data in data.json, not the template"));
  }
  const std::string lower = lowered_ascii(text);
  const std::string_view copy = lower;
  CheckedTemplate checked{text, 0, 0, 0, {}};
  bool head_seen = false;
  bool data_seen = false;
  // Whatever stands before the head runs ahead of the policy element and
  // the scripts the joining puts right after the head's start tag.
  bool before_head_fault = false;
  size_t i = copy.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;

  while (i < copy.size()) {
    const size_t lt = copy.find('<', i);
    if (!head_seen) {
      for (size_t k = i; k < std::min(lt, copy.size()); ++k) {
        if (!is_markup_space(copy[k])) before_head_fault = true;
      }
    }
    if (lt == std::string_view::npos) break;
    const std::string_view rest = copy.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      const size_t close = copy.find("-->", lt);
      i = close == std::string_view::npos ? copy.size() : close + 3;
      continue;
    }
    if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "</" || rest.substr(0, 2) == "<?") {
      if (!head_seen && rest.substr(0, 9) != "<!doctype") before_head_fault = true;
      const size_t close = copy.find('>', lt);
      i = close == std::string_view::npos ? copy.size() : close + 1;
      continue;
    }
    size_t name_end = lt + 1;
    while (name_end < copy.size() && is_name_byte(copy[name_end])) ++name_end;
    const std::string_view name = copy.substr(lt + 1, name_end - lt - 1);
    if (name.empty()) {
      if (!head_seen) before_head_fault = true;
      i = lt + 1;
      continue;
    }
    if (is_forbidden_element(name)) {
      return Err(Error::plain("dashboards must not contain <" + std::string(name) + "> elements"));
    }
    if (!head_seen && name != "head" && name != "html") before_head_fault = true;
    const RawTag tag = scan_tag_attributes(copy, name_end);
    if (auto attributes = check_attributes(tag); !attributes) return Err(attributes.error());

    if (name == "head") {
      if (!head_seen) {
        head_seen = true;
        checked.head_end = tag.end;
      }
      i = tag.end;
    } else if (name == "style") {
      const size_t close = copy.find("</style", tag.end);
      const size_t style_end = close == std::string_view::npos ? copy.size() : close;
      if (auto style = check_stylesheet(text.substr(tag.end, style_end - tag.end)); !style) {
        return Err(Error::plain(style.error()));
      }
      i = style_end;
    } else if (name == "script") {
      const size_t close = copy.find("</script", tag.end);
      if (close == std::string_view::npos) {
        return Err(Error::plain("a <script> element is never closed"));
      }
      const size_t gt = copy.find('>', close);
      const size_t element_end = gt == std::string_view::npos ? copy.size() : gt + 1;
      if (find_attribute(tag, "src") != nullptr) {
        return Err(
            Error::plain("<script src> can't load anything; write scripts inline, and use <script "
                         "data-quenmoor-lib=\"charts\"></script> for charts"));
      }
      const bool empty_body = is_blank_body(text.substr(tag.end, close - tag.end));
      if (find_attribute(tag, "data-quenmoor-data") != nullptr) {
        if (data_seen) {
          return Err(
              Error::plain("dashboard.html must have only one data-quenmoor-data placeholder"));
        }
        const RawAttribute* type = find_attribute(tag, "type");
        if (type == nullptr || type->value != "application/json" || !empty_body) {
          return Err(
              Error::plain("the data placeholder must be exactly <script type=\"application/json\" "
                           "data-quenmoor-data></script>; the app fills it with data.json"));
        }
        data_seen = true;
        checked.data_start = lt;
        checked.data_end = element_end;
      } else if (const RawAttribute* lib = find_attribute(tag, "data-quenmoor-lib")) {
        DashboardLibrary library;
        if (lib->value == "charts") {
          library = DashboardLibrary::charts;
        } else if (lib->value == "layout") {
          library = DashboardLibrary::layout;
        } else {
          return Err(Error::plain("there is no bundled library called \"" +
                                  std::string(lib->value) + "\"; use \"charts\" or \"layout\""));
        }
        if (!empty_body) return Err(Error::plain("a data-quenmoor-lib placeholder must be empty"));
        checked.libraries.push_back(LibraryPlaceholder{lt, element_end, library});
      }
      i = element_end;
    } else {
      i = tag.end;
    }
  }

  if (!head_seen) return Err(Error::plain("dashboard.html needs a <head> element"));
  if (!data_seen) {
    return Err(
        Error::plain("dashboard.html needs a data placeholder: <script type=\"application/json\" "
                     "data-quenmoor-data></script>"));
  }
  if (checked.data_start < checked.head_end) {
    return Err(Error::plain("the data placeholder must be inside <head> or <body>"));
  }
  if (before_head_fault) return Err(Error::plain(std::string(kHeadRule)));
  return checked;
}

std::string preview_csp(std::string_view frame_ancestors) {
  return "sandbox allow-scripts; " + std::string(kDashboardCsp) + "; frame-ancestors " +
         std::string(frame_ancestors);
}

std::optional<std::string> extract_page_title(std::string_view html) {
  const std::string lower = lowered_ascii(html);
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
