#include "xlsx/part_walk.h"

#include "base/unicode.h"

namespace qm::xlsx {
namespace {

using fileguard::PartEvent;
using fileguard::XmlStep;
using fileguard::XmlToken;

const char* const kNotWellFormed = "part is not well-formed XML";

bool is_formula_element(std::string_view local) {
  return local == "f" || local == "formula" || local == "formula1" || local == "formula2" ||
         local == "definedName" || local == "totalsRowFormula" ||
         local == "calculatedColumnFormula";
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool xml_blank(std::string_view text) {
  for (char c : text) {
    if (!xml_space(c)) return false;
  }
  return true;
}

size_t past_byte_order_mark(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// The text collected for a formula element: kept when it is more than
// white space.
void keep_formula(std::string& text, PartFindings& findings) {
  if (!unicode::trim_white_space(text).empty()) findings.formulas.push_back(std::move(text));
}

}  // namespace

XStatus walk_workbook_part(std::string_view text, PartFindings& findings) {
  fileguard::XmlTokenizer tokens(text, past_byte_order_mark(text));
  XmlToken t;
  size_t depth = 0, nested = 0;
  bool root_seen = false;
  std::optional<std::string> capture;
  for (;;) {
    const XmlStep step = tokens.next(t);
    if (step == XmlStep::error) {
      return fail(std::string(tokens.error()) + " at byte " +
                  std::to_string(tokens.error_offset()));
    }
    if (step == XmlStep::end_of_input) break;
    switch (t.kind) {
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag: {
        if (depth == 0) {
          if (root_seen) return fail(kNotWellFormed);
          root_seen = true;
        }
        if (auto scanned = scan_workbook_part(t, findings); !scanned) return scanned;
        if (t.kind == XmlToken::Kind::empty_tag) break;
        if (capture) {
          ++nested;
        } else if (is_formula_element(fileguard::local_name(t.name))) {
          capture.emplace();
        }
        ++depth;
        break;
      }
      case XmlToken::Kind::end_tag:
        if (depth == 0) return fail(kNotWellFormed);
        --depth;
        if (capture) {
          if (nested > 0) {
            --nested;
          } else {
            keep_formula(*capture, findings);
            capture.reset();
          }
        }
        break;
      case XmlToken::Kind::text:
        if (depth == 0 && !xml_blank(t.content)) return fail(kNotWellFormed);
        if (capture) capture->append(t.content);
        break;
      case XmlToken::Kind::cdata:
        if (depth == 0) return fail(kNotWellFormed);
        if (capture) capture->append(t.content);
        break;
      case XmlToken::Kind::reference: {
        if (depth == 0) return fail(kNotWellFormed);
        if (!capture) break;
        const std::string_view name = t.name;
        if (!name.empty() && name.front() == '#') {
          auto resolved = fileguard::unescape_xml_text(text.substr(t.begin, t.end - t.begin));
          if (!resolved)
            return fail("the character reference &" + std::string(name) + "; is not valid");
          capture->append(*resolved);
        } else if (name == "apos") {
          capture->push_back('\'');
        } else if (name == "quot") {
          capture->push_back('"');
        } else if (name == "amp") {
          capture->push_back('&');
        } else if (name == "lt") {
          capture->push_back('<');
        } else if (name == "gt") {
          capture->push_back('>');
        } else {
          return fail("workbook XML uses an undeclared entity");
        }
        break;
      }
      case XmlToken::Kind::doctype:
        return fail("workbook XML declares a DTD");
      case XmlToken::Kind::comment:
      case XmlToken::Kind::instruction:
      case XmlToken::Kind::declaration:
        break;
    }
  }
  if (!root_seen || depth != 0) return fail(kNotWellFormed);
  return {};
}

// The part walk has refused already whatever the tokens' walk refuses for
// its structure (it refuses more), and it hands over references resolved,
// CDATA as text and an empty tag as a start and an end: what is left to
// judge is each tag and the formula text.
void PartEventJudge::on(const PartEvent& e) {
  if (refusal_) return;
  switch (e.type) {
    case PartEvent::Type::start:
      if (depth_ == 0 && !root_seen_) {
        root_seen_ = true;
        root_.assign(e.name);
      }
      if (auto scanned = scan_workbook_part(e, findings_); !scanned) {
        refusal_ = std::move(scanned);
        return;
      }
      if (capture_) {
        ++nested_;
      } else if (is_formula_element(e.local_name())) {
        capture_.emplace();
      }
      ++depth_;
      break;
    case PartEvent::Type::end:
      if (depth_ > 0) --depth_;
      capture_end();
      break;
    case PartEvent::Type::text:
      if (capture_) capture_->append(e.text);
      break;
  }
}

void PartEventJudge::capture_end() {
  if (!capture_) return;
  if (nested_ > 0) {
    --nested_;
    return;
  }
  keep_formula(*capture_, findings_);
  capture_.reset();
}

std::optional<XStatus> PartEventJudge::outcome(std::string_view text) {
  if (!root_seen_) return std::nullopt;
  // The prolog, which comes before any refusal of a tag: its text must be
  // XML white space, as the tokens' walk requires.
  fileguard::XmlTokenizer tokens(text, past_byte_order_mark(text));
  XmlToken t;
  for (bool prolog = true; prolog;) {
    if (tokens.next(t) != XmlStep::token) return std::nullopt;
    switch (t.kind) {
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag:
        prolog = false;
        break;
      case XmlToken::Kind::text:
        if (!xml_blank(t.content)) return std::nullopt;
        break;
      case XmlToken::Kind::comment:
      case XmlToken::Kind::instruction:
      case XmlToken::Kind::declaration:
        break;
      default:
        return std::nullopt;
    }
  }
  if (refusal_) return *refusal_;  // the tokens' walk stops there too
  if (depth_ != 0 || capture_) return std::nullopt;
  // The end: the root's end tag, then XML white space alone. In a text the
  // part walk passed, a last tag "</name>" there closes the root: a
  // comment or an instruction would end in "-->" or "?>".
  std::string_view rest = text;
  while (!rest.empty() && xml_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty() || rest.back() != '>') return std::nullopt;
  rest.remove_suffix(1);
  while (!rest.empty() && xml_space(rest.back())) rest.remove_suffix(1);
  if (!rest.ends_with(root_) || rest.size() < root_.size() + 2 ||
      rest.substr(rest.size() - root_.size() - 2, 2) != "</")
    return std::nullopt;
  return XStatus();
}

}  // namespace qm::xlsx
