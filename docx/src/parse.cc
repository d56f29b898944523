// One forward pass over the tokens of word/document.xml. Element names are
// matched as the qualified names written in the file, which is why the root
// must bind the prefix w to the WordprocessingML namespace.
#include "docx/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "element_names.h"
#include "file-guard/xml.h"

namespace qm::docx {
namespace {

using fileguard::XmlAttributeLookup;
using fileguard::XmlStep;
using fileguard::XmlToken;
using fileguard::XmlTokenizer;

constexpr std::string_view kTransitionalNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictNamespace = "http://purl.oclc.org/ooxml/wordprocessingml/main";

struct OpenChange {
  Element element;
  size_t depth;  // index of the change element on the element stack
  ChangeRef ref;
};

struct TableContext {
  bool active = false;
  uint64_t table = 0;
  std::optional<uint64_t> row, cell;
};

bool is_change_element(Element e) {
  return e == Element::ins || e == Element::del || e == Element::move_from || e == Element::move_to;
}

ChangeKind change_kind(Element e) {
  if (e == Element::ins) return ChangeKind::Insertion;
  if (e == Element::del) return ChangeKind::Deletion;
  if (e == Element::move_from) return ChangeKind::MoveFrom;
  return ChangeKind::MoveTo;
}

// Elements that may stand between the changes of a run without holding a
// marker the engine would lose.
bool passes_marker_rule(Element e) {
  return e == Element::r || is_change_element(e) || e == Element::proof_err ||
         e == Element::smart_tag || e == Element::hyperlink || e == Element::custom_xml;
}

bool is_tag(const XmlToken& token) {
  return token.kind == XmlToken::Kind::start_tag || token.kind == XmlToken::Kind::empty_tag;
}

// The paragraph start tags in `xml`, counted generously (nested and skipped
// ones too, and any a comment holds): what the list of paragraphs is sized
// for up front, so that growing it never moves the paragraphs already read.
// At most one for every 32 bytes of text, so tags the parse passes over
// cannot make it reserve more than a fixed multiple of the text's size.
// Every "<" is looked at in place: the library's substring search would
// call a comparison for each of them, and nearly every one is a tag.
size_t paragraph_tags(std::string_view xml) {
  const size_t most = xml.size() / 32;
  size_t count = 0;
  const char* at = xml.data();
  const char* const end = at + xml.size();
  while (count < most) {
    at = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(end - at)));
    // "<w:p" and the byte after it.
    if (!at || end - at < 5) break;
    if (at[1] == 'w' && at[2] == ':' && at[3] == 'p') {
      const char c = at[4];
      if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r') ++count;
    }
    ++at;
  }
  return count;
}

bool removes_from_text(ChangeKind k) {
  return k == ChangeKind::Deletion || k == ChangeKind::MoveFrom;
}
bool adds_to_text(ChangeKind k) { return k == ChangeKind::Insertion || k == ChangeKind::MoveTo; }

class Parser {
 public:
  explicit Parser(std::string_view xml) : xml_(xml) {}

  DResult<ParsedDocument> run() {
    size_t start = xml_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    doc_.paragraphs.reserve(paragraph_tags(xml_));
    XmlTokenizer tokens(xml_, start);
    DStatus read = read_tokens(tokens);
    if (!read.ok()) return Err(std::move(read).error());
    if (!stack_.empty()) return fail("word/document.xml ends inside an element");
    if (!root_seen_)
      return fail_with_cause("word/document.xml is not well-formed XML",
                             "the text has no root element");
    // A paragraph that never ended is no part of the model.
    if (para_) {
      doc_.paragraphs.pop_back();
      para_ = nullptr;
    }
    finish();
    return std::move(doc_);
  }

  // The states before and after each of `watched` (ascending paragraph
  // indices), reading no further than the last of them needs.
  std::vector<std::pair<ParserState, ParserState>> states_around(
      const std::vector<uint64_t>& watched) {
    watched_ = &watched;
    size_t start = xml_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    XmlTokenizer tokens(xml_, start);
    (void)read_tokens(tokens);
    // A paragraph the text failed inside has no state after it.
    if (!states_.empty() && states_.back().second.paragraphs != states_.back().first.paragraphs + 1)
      states_.pop_back();
    return std::move(states_);
  }

  // The paragraphs of xml[begin, end) read from `before`, which names the
  // elements open at `begin` (and must outlive this).
  DResult<ParsedWindow> run_window(uint64_t begin, uint64_t end, const ParserState& before) {
    std::vector<std::string_view> open(before.open.begin(), before.open.end());
    for (std::string_view name : open) push(name, element_of(name));
    fields_ = before.fields;
    table_ = TableContext{before.table_active, before.table, before.row, before.cell};
    table_counter_ = before.table_counter;
    paragraph_base_ = before.paragraphs;
    change_base_ = before.changes;
    root_seen_ = true;
    XmlTokenizer tokens(xml_.substr(0, std::min<uint64_t>(end, xml_.size())), begin,
                        std::move(open));
    DStatus read = read_tokens(tokens);
    if (!read.ok()) return Err(std::move(read).error());
    if (para_) return fail("the window ends inside a paragraph");
    ParserState after = state();
    finish();
    return ParsedWindow{std::move(doc_), std::move(after)};
  }

 private:
  DStatus read_tokens(XmlTokenizer& tokens) {
    XmlToken token;
    while (true) {
      XmlStep step = tokens.next(token);
      if (step == XmlStep::end_of_input) break;
      if (step == XmlStep::error) {
        return fail_with_cause(
            "word/document.xml is not well-formed XML",
            std::string(tokens.error()) + " at byte " + std::to_string(tokens.error_offset()));
      }
      const Element element = is_tag(token) ? element_of(token.name) : Element::other;
      const bool opens = watched_ && !para_ && !skip_from_ &&
                         !parent_is(Element::alternate_content) && element == Element::p &&
                         is_tag(token) && !stack_.empty();
      const bool wanted = opens && states_.size() < watched_->size() &&
                          (*watched_)[states_.size()] == read_paragraphs();
      if (wanted) states_.emplace_back(state(), ParserState{});
      const size_t count = read_paragraphs();
      DStatus status = handle(token, element);
      if (!status.ok()) return status;
      if (watched_ && read_paragraphs() != count && !states_.empty() &&
          states_.back().first.paragraphs == count) {
        states_.back().second = state();
        if (states_.size() == watched_->size()) return {};
      }
    }
    return {};
  }

  ParserState state() const {
    ParserState s;
    s.open.assign(stack_.begin(), stack_.end());
    s.fields = fields_;
    s.table_active = table_.active;
    s.table = table_.table;
    s.row = table_.row;
    s.cell = table_.cell;
    s.table_counter = table_counter_;
    s.paragraphs = paragraph_base_ + read_paragraphs();
    s.changes = change_base_ + doc_.changes.size();
    return s;
  }

  // `element` names a start or empty tag; every other token has `other`.
  DStatus handle(const XmlToken& token, Element element) {
    if (skip_from_) return skip(token, element);
    switch (token.kind) {
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag: {
        if (parent_is(Element::alternate_content) && !takes_alternative(element)) {
          skip_from_ = stack_.size();
          return skip(token, element);
        }
        DStatus status = start_element(token, element);
        if (!status.ok()) return status;
        if (stack_.size() >= kMaxDocumentDepth)
          return fail("word/document.xml is nested too deeply");
        push(token.name, element);
        if (para_ && element == Element::p) ++p_depth_count_;
        if (element == Element::alternate_content) alternatives_.push_back(false);
        if (token.kind == XmlToken::Kind::empty_tag) close_element(token.begin, token.end, true);
        return {};
      }
      case XmlToken::Kind::end_tag:
        close_element(token.begin, token.end, false);
        return {};
      case XmlToken::Kind::cdata:
        if (para_) add_hold("CDATA text");
        if (run_open_ && !run_->lock) run_->lock = "its text is in a CDATA section";
        return {};
      case XmlToken::Kind::text:
      case XmlToken::Kind::reference:
        // Character data counts only directly inside a text element of a run.
        if (collecting_ && stack_.size() == run_depth_ + 2) collect_text(token);
        return {};
      default:
        return {};
    }
  }

  // An office suite shows one alternative of an mc:AlternateContent: the
  // first choice it understands, else the fallback. Every alternative holds
  // its own copy of the content, so reading them all would show the text
  // twice and let an edit land in a copy no suite shows. Only the first
  // mc:Choice is read; the rest is passed over unread.
  bool takes_alternative(Element element) {
    if (alternatives_.empty() || element != Element::choice || alternatives_.back()) return false;
    alternatives_.back() = true;
    return true;
  }

  // A token inside an alternative that is not read: only the nesting counts.
  DStatus skip(const XmlToken& token, Element element) {
    if (is_tag(token)) {
      if (stack_.size() >= kMaxDocumentDepth) return fail("word/document.xml is nested too deeply");
      push(token.name, element);
      if (token.kind == XmlToken::Kind::start_tag) return {};
    } else if (token.kind != XmlToken::Kind::end_tag) {
      return {};
    }
    pop();
    if (stack_.size() == *skip_from_) skip_from_.reset();
    return {};
  }

  // An attribute the parser reads; nothing when absent.
  DResult<std::optional<std::string>> attribute(const XmlToken& tag, std::string_view name) {
    if (tag.plain_attributes) {
      // Every raw value is its own normalised value, and no reference can
      // be malformed: the value is copied as written. A tag none of whose
      // attribute names ends as `name` does has no such attribute.
      if (!(tag.attribute_ends >> (static_cast<unsigned char>(name.back()) & 31) & 1))
        return std::optional<std::string>();
      std::string_view rest = tag.content, found, raw;
      while (fileguard::next_xml_attribute(rest, found, raw)) {
        if (found == name) return std::optional<std::string>(std::in_place, raw);
      }
      return std::optional<std::string>();
    }
    XmlAttributeLookup found = fileguard::find_xml_attribute(tag, name);
    if (found.status == XmlAttributeLookup::Status::malformed) {
      return fail_with_cause("word/document.xml is not well-formed XML",
                             "the attribute " + std::string(name) + " of the element at byte " +
                                 std::to_string(tag.begin) +
                                 " has a reference that cannot be read");
    }
    if (found.status == XmlAttributeLookup::Status::absent) return std::optional<std::string>();
    return std::optional<std::string>(std::move(found.value));
  }

  void push(std::string_view name, Element element) {
    stack_.push_back(name);
    elements_.push_back(element);
    ++open_counts_[static_cast<size_t>(element)];
  }
  void pop() {
    --open_counts_[static_cast<size_t>(elements_.back())];
    elements_.pop_back();
    stack_.pop_back();
  }
  size_t open_count(Element element) const { return open_counts_[static_cast<size_t>(element)]; }
  bool stack_contains(Element element) const { return open_count(element) != 0; }
  bool parent_is(Element element) const {
    return !elements_.empty() && elements_.back() == element;
  }
  bool inside_paragraph() const { return para_ && p_depth_count_ == 1; }
  // The paragraphs read to their end; the open one is the list's last.
  size_t read_paragraphs() const { return doc_.paragraphs.size() - (para_ ? 1 : 0); }

  void add_hold(std::string_view noun) {
    auto& holds = para_->holds;
    if (std::find(holds.begin(), holds.end(), noun) == holds.end()) holds.emplace_back(noun);
  }

  DResult<ChangeRef> open_change(ChangeKind kind, const XmlToken& tag, bool mark) {
    auto w_id = attribute(tag, "w:id");
    if (!w_id.ok()) return Err(std::move(w_id).error());
    auto author = attribute(tag, "w:author");
    if (!author.ok()) return Err(std::move(author).error());
    auto date = attribute(tag, "w:date");
    if (!date.ok()) return Err(std::move(date).error());
    TrackedChange change;
    change.id = "c" + std::to_string(change_base_ + doc_.changes.size() + 1);
    change.author = *author;
    change.date = *date;
    change.paragraph = paragraph_base_ + read_paragraphs();
    change.start = tag.begin;
    change.end = change.content_start = change.content_end = tag.end;
    change.on_mark = mark;
    change.kind = kind;
    doc_.changes.push_back(std::move(change));
    markers_.push_back(false);
    run_reasons_.push_back(nullptr);
    return ChangeRef{change_base_ + doc_.changes.size() - 1, std::move(*w_id), std::move(*author),
                     std::move(*date), kind};
  }

  DStatus start_element(const XmlToken& tag, Element element) {
    if (stack_.empty()) {
      if (root_seen_)
        return fail_with_cause("word/document.xml is not well-formed XML",
                               "the text has a second root element");
      root_seen_ = true;
      return check_root(tag);
    }
    if (!para_) return outside_paragraph(tag, element);
    if (!inside_paragraph()) return {};
    if (!run_open_) return paragraph_child(tag, element);
    return run_child(tag, element);
  }

  DStatus check_root(const XmlToken& tag) {
    auto ns = attribute(tag, "xmlns:w");
    if (!ns.ok()) return Err(std::move(ns).error());
    if (tag.name != "w:document" || !*ns ||
        (**ns != kTransitionalNamespace && **ns != kStrictNamespace)) {
      return fail("this .docx does not bind the standard w: prefix, so Quenmoor cannot edit it");
    }
    return {};
  }

  DStatus outside_paragraph(const XmlToken& tag, Element element) {
    const size_t tables = open_count(Element::tbl);
    if (element == Element::tbl && tables == 0) {
      table_ = TableContext{true, table_counter_++, std::nullopt, std::nullopt};
    } else if (element == Element::tr && tables == 1) {
      table_.row = table_.row ? *table_.row + 1 : 0;
      table_.cell.reset();
    } else if (element == Element::tc && tables == 1) {
      table_.cell = table_.cell ? *table_.cell + 1 : 0;
    } else if (element == Element::p) {
      auto para_id = attribute(tag, "w14:paraId");
      if (!para_id.ok()) return Err(std::move(para_id).error());
      const uint64_t number = paragraph_base_ + doc_.paragraphs.size() + 1;
      para_ = &doc_.paragraphs.emplace_back();
      runs_.clear();
      para_->id = "p" + std::to_string(number);
      para_->para_id = std::move(*para_id);
      if (table_.active && table_.row && table_.cell)
        para_->table_pos = TablePos{table_.table, *table_.row, *table_.cell};
      para_->in_cell = stack_contains(Element::tc);
      if (stack_contains(Element::alternate_content)) add_hold("alternate content");
      para_->start = tag.begin;
      p_depth_count_ = 0;  // counted when the tag is pushed
    }
    return {};
  }

  DStatus paragraph_child(const XmlToken& tag, Element element) {
    const bool empty = tag.kind == XmlToken::Kind::empty_tag;
    if (!open_changes_.empty() && !passes_marker_rule(element)) {
      for (const auto& open : open_changes_) markers_[open.ref.change - change_base_] = true;
    }
    if (element == Element::r) {
      run_open_ = true;
      run_ = &runs_.emplace_back();
      for (const auto& open : open_changes_) run_->changes.push_back(open.ref);
      if (stack_contains(Element::sdt)) {
        run_->lock = "it is inside a content control";
      } else if (stack_contains(Element::fld_simple)) {
        run_->lock = "it is inside a field";
      } else if (stack_contains(Element::alternate_content)) {
        // An edit would change the copy read here and leave the other
        // alternatives saying the old text.
        run_->lock = "it is inside alternate content";
      }
      run_->in_field_code = std::find(fields_.begin(), fields_.end(), 0) != fields_.end();
      run_->in_field = !fields_.empty() || stack_contains(Element::fld_simple);
      run_->start = run_->tag_start = tag.begin;
      run_->end = run_->tag_end = tag.end;
      run_depth_ = stack_.size();
      child_.reset();
    } else if (is_change_element(element)) {
      const ChangeKind kind = change_kind(element);
      if (kind == ChangeKind::MoveFrom || kind == ChangeKind::MoveTo) add_hold("moved text");
      if (stack_contains(Element::p_pr)) {
        auto ref = open_change(kind, tag, true);
        if (!ref.ok()) return Err(std::move(ref).error());
        para_->mark_change = std::move(*ref);
      } else if (!empty) {
        auto ref = open_change(kind, tag, false);
        if (!ref.ok()) return Err(std::move(ref).error());
        for (const auto& open : open_changes_) {
          if (open.ref.kind != kind) {
            add_hold("a change inside a change");
            break;
          }
        }
        open_changes_.push_back(OpenChange{element, stack_.size(), std::move(*ref)});
      }
    } else if (element == Element::p_pr_change || element == Element::r_pr_change) {
      add_hold("a formatting change");
      auto ref = open_change(ChangeKind::Formatting, tag, false);
      if (!ref.ok()) return Err(std::move(ref).error());
    } else if (element == Element::fld_simple) {
      add_hold("a field");
    } else if (element == Element::sdt) {
      add_hold("a content control");
    } else if (element == Element::alternate_content) {
      add_hold("alternate content");
    } else if ((element == Element::p_style || element == Element::jc) &&
               parent_is(Element::p_pr) && !stack_contains(Element::p_pr_change)) {
      auto val = attribute(tag, "w:val");
      if (!val.ok()) return Err(std::move(val).error());
      (element == Element::p_style ? para_->style : para_->align) = std::move(*val);
    } else if ((element == Element::ilvl || element == Element::num_id) &&
               parent_is(Element::num_pr) && !stack_contains(Element::p_pr_change)) {
      auto val = attribute(tag, "w:val");
      if (!val.ok()) return Err(std::move(val).error());
      if (!para_->numbering) para_->numbering.emplace();
      (element == Element::ilvl ? para_->numbering->ilvl : para_->numbering->num_id) =
          val->value_or("");
    }
    return {};
  }

  DStatus run_child(const XmlToken& tag, Element element) {
    const bool direct = stack_.size() == run_depth_ + 1;
    if (direct) {
      child_ = Child{tag.name, element, tag.begin, tag.end};
      collecting_ = (element == Element::t || element == Element::del_text) &&
                    tag.kind == XmlToken::Kind::start_tag;
      text_tokens_ = 0;
      text_plain_ = true;
    }
    if (element == Element::fld_char && direct) {
      add_hold("a field");
      run_->in_field = true;
      auto type = attribute(tag, "w:fldCharType");
      if (!type.ok()) return Err(std::move(type).error());
      if (*type == "begin") {
        fields_.push_back(0);
      } else if (*type == "separate") {
        if (!fields_.empty()) fields_.back() = 1;
      } else if (*type == "end") {
        if (!fields_.empty()) fields_.pop_back();
      }
    } else if (element == Element::r_pr_change) {
      add_hold("a formatting change");
      auto ref = open_change(ChangeKind::Formatting, tag, false);
      if (!ref.ok()) return Err(std::move(ref).error());
      run_->has_format_change = true;
      if (!run_->lock) run_->lock = "it has a formatting change";
    } else if (element == Element::txbx_content) {
      add_hold("a text box");
    } else if (element == Element::footnote_reference || element == Element::endnote_reference) {
      add_hold("a footnote");
    }
    return {};
  }

  // Closes the innermost open element; `begin`/`end` span the end tag, or
  // the whole element when `empty`.
  void close_element(uint64_t begin, uint64_t end, bool empty) {
    const size_t depth = stack_.size() - 1;
    const Element element = elements_.back();
    if (!para_ && element == Element::tbl && open_count(Element::tbl) == 1) table_ = TableContext{};
    if (para_ && element == Element::p && p_depth_count_ == 1) {
      // Either the paragraph's own end tag or its self-closing start tag.
      finish_paragraph(end);
    } else if (para_ && inside_paragraph() && !run_open_) {
      if (!open_changes_.empty() && open_changes_.back().depth == depth &&
          open_changes_.back().element == element) {
        TrackedChange& change = doc_.changes[open_changes_.back().ref.change - change_base_];
        change.end = end;
        change.content_end = begin;
        open_changes_.pop_back();
      }
    } else if (run_open_ && depth == run_depth_) {
      run_->end = end;
      run_open_ = false;
    } else if (run_open_ && depth == run_depth_ + 1 && child_ && child_->name == stack_.back()) {
      close_run_child(begin, end, empty);
    }
    pop();
    if (element == Element::p) p_depth_count_ = p_depth_count_ > 0 ? p_depth_count_ - 1 : 0;
    if (element == Element::alternate_content && !alternatives_.empty()) alternatives_.pop_back();
  }

  // Character data directly inside a text element of a run. Nearly every
  // such element holds one piece of text and no reference, which is then
  // its value as written, so it is copied only once, at the close; the
  // rest are gathered to be resolved.
  void collect_text(const XmlToken& token) {
    const std::string_view raw = xml_.substr(token.begin, token.end - token.begin);
    if (token.kind == XmlToken::Kind::reference) text_plain_ = false;
    if (text_tokens_ == 0) {
      text_first_ = raw;
    } else {
      if (text_tokens_ == 1) text_raw_.assign(text_first_);
      text_raw_.append(raw);
    }
    ++text_tokens_;
  }

  std::optional<std::string> collected_text() const {
    if (text_tokens_ == 0) return std::string();
    if (text_tokens_ == 1 && text_plain_) return std::string(text_first_);
    return fileguard::unescape_xml_text(text_tokens_ == 1 ? text_first_ : text_raw_);
  }

  void close_run_child(uint64_t begin, uint64_t end, bool empty) {
    const Element element = child_->element;
    RunPiece piece;
    piece.start = child_->start;
    piece.end = end;
    if (element == Element::t || element == Element::del_text) {
      piece.kind = PieceKind::Text;
      piece.content_start = empty ? end : child_->tag_end;
      piece.content_end = empty ? end : begin;
      if (!empty) {
        auto text = collected_text();
        if (text) {
          piece.text = std::move(*text);
        } else if (!run_->lock) {
          run_->lock = "its text could not be read";
        }
      }
    } else if (element == Element::br || element == Element::cr) {
      piece.kind = PieceKind::Char;
      piece.text = "\n";
    } else if (element == Element::tab || element == Element::ptab) {
      piece.kind = PieceKind::Char;
      piece.text = "\t";
    } else if (element == Element::no_break_hyphen) {
      piece.kind = PieceKind::Char;
      piece.text = "\xE2\x80\x91";
    } else if (element == Element::last_rendered_page_break) {
      piece.kind = PieceKind::PageBreakMark;
    } else if (element == Element::r_pr) {
      run_->props = Span{child_->start, end};
      child_.reset();
      collecting_ = false;
      return;
    } else {
      piece.kind = PieceKind::Other;
    }
    run_->pieces.push_back(std::move(piece));
    child_.reset();
    collecting_ = false;
  }

  void finish_paragraph(uint64_t end) {
    Paragraph& p = *para_;
    p.end = end;
    // A run left open by a malformed paragraph ends with it, unread.
    if (run_open_) runs_.pop_back();
    // Sized once: the runs, the texts and their spans are known by now.
    p.runs.reserve(runs_.size());
    std::move(runs_.begin(), runs_.end(), std::back_inserter(p.runs));
    runs_.clear();
    size_t text_size = 0, old_size = 0, spans = 0;
    for (const Run& run : p.runs) {
      if (run.in_field_code) continue;
      const auto [removed, added] = run_sides(run);
      for (const auto& piece : run.pieces) {
        if (piece.text.empty()) continue;
        if (!removed) {
          text_size += piece.text.size();
          ++spans;
        }
        if (!added) old_size += piece.text.size();
      }
    }
    p.text.reserve(text_size);
    p.old_text.reserve(old_size);
    p.spans.reserve(spans);
    for (uint64_t r = 0; r < p.runs.size(); ++r) {
      const Run& run = p.runs[r];
      if (run.in_field_code) continue;
      const auto [removed, added] = run_sides(run);
      for (uint64_t i = 0; i < run.pieces.size(); ++i) {
        const std::string& text = run.pieces[i].text;
        if (text.empty()) continue;
        if (!removed) {
          p.spans.push_back(TextSpan{p.text.size(), p.text.size() + text.size(), r, i});
          p.text += text;
        }
        if (!added) p.old_text += text;
      }
    }
    for (const Run& run : p.runs) {
      if (!run.changes.empty()) note_changed_run(run);
    }
    para_ = nullptr;
    // A run or change left open by a malformed paragraph ends with it.
    run_open_ = false;
    open_changes_.clear();
  }

  // Whether a change around the run takes its text out of the accepted
  // text, and whether one puts it into it (so out of the rejected one).
  static std::pair<bool, bool> run_sides(const Run& run) {
    bool removed = false, added = false;
    for (const auto& c : run.changes) {
      removed = removed || removes_from_text(c.kind);
      added = added || adds_to_text(c.kind);
    }
    return {removed, added};
  }

  // A finished run inside changes: its text goes to each of them, and what
  // about it leaves a change to Word is noted, the first such run's reason
  // kept. Done as the paragraph ends, while its runs are still at hand.
  void note_changed_run(const Run& run) {
    const char* reason = nullptr;
    if (run.changes.size() >= 2) {
      reason = "it is a change inside another change";
    } else if (run.has_format_change) {
      reason = "it has a formatting change inside it";
    } else if (run.in_field) {
      reason = "it holds part of a field";
    } else if (run.lock && (run.lock->find("could not be read") != std::string::npos ||
                            run.lock->find("CDATA") != std::string::npos)) {
      reason = "its text could not be read";
    }
    for (const auto& ref : run.changes) {
      const size_t i = ref.change - change_base_;
      TrackedChange& c = doc_.changes[i];
      if (!run.in_field_code) {
        for (const auto& piece : run.pieces) c.text += piece.text;
      }
      if (!run_reasons_[i]) run_reasons_[i] = reason;
    }
  }

  // Why Word alone may decide each change: its kind, its place or a marker
  // inside it first, else the first reason one of its runs gave.
  void finish() {
    for (size_t i = 0; i < doc_.changes.size(); ++i) {
      TrackedChange& c = doc_.changes[i];
      if (c.kind == ChangeKind::MoveFrom || c.kind == ChangeKind::MoveTo) {
        c.word_only = "it is a move";
      } else if (c.kind == ChangeKind::Formatting) {
        c.word_only = "it is a formatting change";
      } else if (c.on_mark) {
        c.word_only = "it is a change to a paragraph mark";
      } else if (markers_[i]) {
        c.word_only = "it holds a bookmark, comment or other marker";
      } else if (run_reasons_[i]) {
        c.word_only = run_reasons_[i];
      }
    }
  }

  struct Child {
    std::string_view name;
    Element element;
    uint64_t start, tag_end;
  };

  std::string_view xml_;
  ParsedDocument doc_;
  std::vector<std::string_view> stack_;
  std::vector<Element> elements_;                      // beside stack_: what each open element is
  std::array<uint32_t, kElementCount> open_counts_{};  // how many of each are open
  // The open paragraph, built in place as the last of doc_.paragraphs: no
  // other paragraph is added while it is open, so the pointer holds.
  Paragraph* para_ = nullptr;
  std::vector<Run> runs_;     // the open paragraph's runs so far, the open run last
  size_t p_depth_count_ = 0;  // w:p elements open since the paragraph began
  bool run_open_ = false;
  Run* run_ = nullptr;  // while run_open_: the last of runs_, likewise
  size_t run_depth_ = 0;
  std::optional<Child> child_;
  bool collecting_ = false;
  // The open text element's character data: its first token, and from the
  // second on all of it, raw.
  size_t text_tokens_ = 0;
  bool text_plain_ = true;  // no reference among them
  std::string_view text_first_;
  std::string text_raw_;
  std::vector<OpenChange> open_changes_;
  std::vector<bool> markers_;
  std::vector<const char*> run_reasons_;  // per change: its first run's reason, or null
  // A window's first paragraph and change count from these.
  uint64_t paragraph_base_ = 0, change_base_ = 0;
  const std::vector<uint64_t>* watched_ = nullptr;
  std::vector<std::pair<ParserState, ParserState>> states_;
  std::vector<int> fields_;
  // Per open mc:AlternateContent: whether its first mc:Choice has begun.
  std::vector<bool> alternatives_;
  // The stack's size below the alternative being passed over.
  std::optional<size_t> skip_from_;
  TableContext table_;
  uint64_t table_counter_ = 0;
  bool root_seen_ = false;
};

}  // namespace

DResult<ParsedDocument> parse_document(std::string_view xml) { return Parser(xml).run(); }

std::vector<std::pair<ParserState, ParserState>> paragraph_states(
    std::string_view xml, const std::vector<uint64_t>& paragraphs) {
  return Parser(xml).states_around(paragraphs);
}

DResult<ParsedWindow> parse_window(std::string_view xml, uint64_t begin, uint64_t end,
                                   const ParserState& before) {
  return Parser(xml).run_window(begin, end, before);
}

DecidedTexts texts_with_decisions(const Paragraph& paragraph,
                                  const std::map<uint64_t, bool>& decisions) {
  DecidedTexts out;
  for (uint64_t r = 0; r < paragraph.runs.size(); ++r) {
    const Run& run = paragraph.runs[r];
    if (run.in_field_code) continue;
    bool in_text, in_old;
    auto decided =
        run.changes.size() == 1 ? decisions.find(run.changes[0].change) : decisions.end();
    if (decided != decisions.end()) {
      const bool rejected = decided->second;
      const ChangeKind kind = run.changes[0].kind;
      in_text = in_old = (kind == ChangeKind::Insertion && !rejected) ||
                         (kind == ChangeKind::Deletion && rejected);
    } else {
      in_text = in_old = true;
      for (const auto& c : run.changes) {
        if (removes_from_text(c.kind)) in_text = false;
        if (adds_to_text(c.kind)) in_old = false;
      }
    }
    for (uint64_t i = 0; i < run.pieces.size(); ++i) {
      const std::string& text = run.pieces[i].text;
      if (text.empty()) continue;
      if (in_text) {
        out.spans.push_back(TextSpan{out.text.size(), out.text.size() + text.size(), r, i});
        out.text += text;
      }
      if (in_old) out.old_text += text;
    }
  }
  return out;
}

}  // namespace qm::docx
