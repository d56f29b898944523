// The element names the parser of word/document.xml acts on, read once per
// tag into a small number. The parser asks many questions of every tag
// (is it a run, a change, a field, is a table or a content control open
// around it); asked of numbers they cost a comparison each, asked of the
// names they cost a string comparison each, and counted per name they
// answer "is one open" without a walk over the open elements.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::docx {

enum class Element : uint8_t {
  other,
  p,
  r,
  t,
  del_text,
  ins,
  del,
  move_from,
  move_to,
  p_pr,
  r_pr,
  p_pr_change,
  r_pr_change,
  tbl,
  tr,
  tc,
  sdt,
  fld_simple,
  fld_char,
  br,
  cr,
  tab,
  ptab,
  no_break_hyphen,
  last_rendered_page_break,
  txbx_content,
  footnote_reference,
  endnote_reference,
  proof_err,
  smart_tag,
  hyperlink,
  custom_xml,
  p_style,
  jc,
  ilvl,
  num_id,
  num_pr,
  alternate_content,
  choice,
  count_,
};

inline constexpr size_t kElementCount = static_cast<size_t>(Element::count_);

namespace element_names_detail {

// Whether `rest` is the literal's bytes; the length is a constant, so the
// comparison compiles to a few loads.
template <size_t N>
inline bool is(std::string_view rest, const char (&literal)[N]) {
  return rest.size() == N - 1 && std::memcmp(rest.data(), literal, N - 1) == 0;
}

// A name after "w:", split by its length first.
inline Element word_element(std::string_view n) {
  switch (n.size()) {
    case 1:
      if (n[0] == 'p') return Element::p;
      if (n[0] == 'r') return Element::r;
      if (n[0] == 't') return Element::t;
      return Element::other;
    case 2:
      if (is(n, "br")) return Element::br;
      if (is(n, "cr")) return Element::cr;
      if (is(n, "tr")) return Element::tr;
      if (is(n, "tc")) return Element::tc;
      if (is(n, "jc")) return Element::jc;
      return Element::other;
    case 3:
      if (is(n, "rPr")) return Element::r_pr;
      if (is(n, "pPr")) return Element::p_pr;
      if (is(n, "ins")) return Element::ins;
      if (is(n, "del")) return Element::del;
      if (is(n, "tbl")) return Element::tbl;
      if (is(n, "tab")) return Element::tab;
      if (is(n, "sdt")) return Element::sdt;
      return Element::other;
    case 4:
      if (is(n, "ptab")) return Element::ptab;
      if (is(n, "ilvl")) return Element::ilvl;
      return Element::other;
    case 5:
      if (is(n, "numId")) return Element::num_id;
      if (is(n, "numPr")) return Element::num_pr;
      return Element::other;
    case 6:
      if (is(n, "pStyle")) return Element::p_style;
      if (is(n, "moveTo")) return Element::move_to;
      return Element::other;
    case 7:
      if (is(n, "delText")) return Element::del_text;
      if (is(n, "fldChar")) return Element::fld_char;
      return Element::other;
    case 8:
      if (is(n, "moveFrom")) return Element::move_from;
      if (is(n, "proofErr")) return Element::proof_err;
      if (is(n, "smartTag")) return Element::smart_tag;
      return Element::other;
    case 9:
      if (is(n, "fldSimple")) return Element::fld_simple;
      if (is(n, "hyperlink")) return Element::hyperlink;
      if (is(n, "customXml")) return Element::custom_xml;
      if (is(n, "pPrChange")) return Element::p_pr_change;
      if (is(n, "rPrChange")) return Element::r_pr_change;
      return Element::other;
    case 11:
      if (is(n, "txbxContent")) return Element::txbx_content;
      return Element::other;
    case 13:
      if (is(n, "noBreakHyphen")) return Element::no_break_hyphen;
      return Element::other;
    case 16:
      if (is(n, "endnoteReference")) return Element::endnote_reference;
      return Element::other;
    case 17:
      if (is(n, "footnoteReference")) return Element::footnote_reference;
      return Element::other;
    case 21:
      if (is(n, "lastRenderedPageBreak")) return Element::last_rendered_page_break;
      return Element::other;
    default:
      return Element::other;
  }
}

}  // namespace element_names_detail

// The element a qualified name (as written in the file) names; `other` for
// every name the parser does not act on.
inline Element element_of(std::string_view name) {
  using element_names_detail::is;
  if (name.size() >= 3 && name[0] == 'w' && name[1] == ':')
    return element_names_detail::word_element(name.substr(2));
  if (is(name, "mc:AlternateContent")) return Element::alternate_content;
  if (is(name, "mc:Choice")) return Element::choice;
  return Element::other;
}

}  // namespace qm::docx
