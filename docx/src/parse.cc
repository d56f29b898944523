// One forward pass over the tokens of word/document.xml. Element names are
// matched as the qualified names written in the file, which is why the root
// must bind the prefix w to the WordprocessingML namespace.
#include "docx/parse.h"

#include <algorithm>
#include <iterator>
#include <utility>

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
  std::string_view name;
  size_t depth;  // index of the change element on the element stack
  ChangeRef ref;
};

struct TableContext {
  bool active = false;
  uint64_t table = 0;
  std::optional<uint64_t> row, cell;
};

bool is_change_element(std::string_view n) {
  return n == "w:ins" || n == "w:del" || n == "w:moveFrom" || n == "w:moveTo";
}

ChangeKind change_kind(std::string_view n) {
  if (n == "w:ins") return ChangeKind::Insertion;
  if (n == "w:del") return ChangeKind::Deletion;
  if (n == "w:moveFrom") return ChangeKind::MoveFrom;
  return ChangeKind::MoveTo;
}

// Elements that may stand between the changes of a run without holding a
// marker the engine would lose.
bool passes_marker_rule(std::string_view n) {
  return n == "w:r" || is_change_element(n) || n == "w:proofErr" || n == "w:smartTag" ||
         n == "w:hyperlink" || n == "w:customXml";
}

// The paragraph start tags in `xml`, counted generously (nested and skipped
// ones too, and any a comment holds): what the list of paragraphs is sized
// for up front, so that growing it never moves the paragraphs already read.
// At most one for every 32 bytes of text, so tags the parse passes over
// cannot make it reserve more than a fixed multiple of the text's size.
size_t paragraph_tags(std::string_view xml) {
  const size_t most = xml.size() / 32;
  size_t count = 0;
  for (size_t at = xml.find("<w:p"); at != std::string_view::npos && count < most;
       at = xml.find("<w:p", at + 4)) {
    const size_t after = at + 4;
    if (after >= xml.size()) break;
    const char c = xml[after];
    if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r') ++count;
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
    stack_ = open;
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
      const bool opens =
          watched_ && !para_ && !skip_from_ && !parent_is("mc:AlternateContent") &&
          token.name == "w:p" &&
          (token.kind == XmlToken::Kind::start_tag || token.kind == XmlToken::Kind::empty_tag) &&
          !stack_.empty();
      const bool wanted = opens && states_.size() < watched_->size() &&
                          (*watched_)[states_.size()] == doc_.paragraphs.size();
      if (wanted) states_.emplace_back(state(), ParserState{});
      const size_t count = doc_.paragraphs.size();
      DStatus status = handle(token);
      if (!status.ok()) return status;
      if (watched_ && doc_.paragraphs.size() != count && !states_.empty() &&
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
    s.paragraphs = paragraph_base_ + doc_.paragraphs.size();
    s.changes = change_base_ + doc_.changes.size();
    return s;
  }

  DStatus handle(const XmlToken& token) {
    if (skip_from_) return skip(token);
    switch (token.kind) {
      case XmlToken::Kind::start_tag:
      case XmlToken::Kind::empty_tag: {
        if (parent_is("mc:AlternateContent") && !takes_alternative(token.name)) {
          skip_from_ = stack_.size();
          return skip(token);
        }
        DStatus status = start_element(token);
        if (!status.ok()) return status;
        if (stack_.size() >= kMaxDocumentDepth)
          return fail("word/document.xml is nested too deeply");
        stack_.push_back(token.name);
        if (para_ && token.name == "w:p") ++p_depth_count_;
        if (token.name == "mc:AlternateContent") alternatives_.push_back(false);
        if (token.kind == XmlToken::Kind::empty_tag)
          close_element(token.name, token.begin, token.end, true);
        return {};
      }
      case XmlToken::Kind::end_tag:
        close_element(token.name, token.begin, token.end, false);
        return {};
      case XmlToken::Kind::cdata:
        if (para_) add_hold("CDATA text");
        if (run_open_ && !run_.lock) run_.lock = "its text is in a CDATA section";
        return {};
      case XmlToken::Kind::text:
      case XmlToken::Kind::reference:
        // Character data counts only directly inside a text element of a run.
        if (collecting_ && stack_.size() == run_depth_ + 2) {
          text_raw_.append(xml_.substr(token.begin, token.end - token.begin));
        }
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
  bool takes_alternative(std::string_view name) {
    if (alternatives_.empty() || name != "mc:Choice" || alternatives_.back()) return false;
    alternatives_.back() = true;
    return true;
  }

  // A token inside an alternative that is not read: only the nesting counts.
  DStatus skip(const XmlToken& token) {
    if (token.kind == XmlToken::Kind::start_tag || token.kind == XmlToken::Kind::empty_tag) {
      if (stack_.size() >= kMaxDocumentDepth) return fail("word/document.xml is nested too deeply");
      stack_.push_back(token.name);
      if (token.kind == XmlToken::Kind::start_tag) return {};
    } else if (token.kind != XmlToken::Kind::end_tag) {
      return {};
    }
    stack_.pop_back();
    if (stack_.size() == *skip_from_) skip_from_.reset();
    return {};
  }

  // An attribute the parser reads; nothing when absent.
  DResult<std::optional<std::string>> attribute(const XmlToken& tag, std::string_view name) {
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

  bool stack_contains(std::string_view name) const {
    return std::find(stack_.begin(), stack_.end(), name) != stack_.end();
  }
  size_t stack_count(std::string_view name) const {
    return static_cast<size_t>(std::count(stack_.begin(), stack_.end(), name));
  }
  bool parent_is(std::string_view name) const { return !stack_.empty() && stack_.back() == name; }
  bool inside_paragraph() const { return para_ && p_depth_count_ == 1; }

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
    change.paragraph = paragraph_base_ + doc_.paragraphs.size();
    change.start = tag.begin;
    change.end = change.content_start = change.content_end = tag.end;
    change.on_mark = mark;
    change.kind = kind;
    doc_.changes.push_back(std::move(change));
    markers_.push_back(false);
    return ChangeRef{change_base_ + doc_.changes.size() - 1, std::move(*w_id), std::move(*author),
                     std::move(*date), kind};
  }

  DStatus start_element(const XmlToken& tag) {
    if (stack_.empty()) {
      if (root_seen_)
        return fail_with_cause("word/document.xml is not well-formed XML",
                               "the text has a second root element");
      root_seen_ = true;
      return check_root(tag);
    }
    if (!para_) return outside_paragraph(tag);
    if (!inside_paragraph()) return {};
    if (!run_open_) return paragraph_child(tag);
    return run_child(tag);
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

  DStatus outside_paragraph(const XmlToken& tag) {
    const std::string_view name = tag.name;
    const size_t tables = stack_count("w:tbl");
    if (name == "w:tbl" && tables == 0) {
      table_ = TableContext{true, table_counter_++, std::nullopt, std::nullopt};
    } else if (name == "w:tr" && tables == 1) {
      table_.row = table_.row ? *table_.row + 1 : 0;
      table_.cell.reset();
    } else if (name == "w:tc" && tables == 1) {
      table_.cell = table_.cell ? *table_.cell + 1 : 0;
    } else if (name == "w:p") {
      auto para_id = attribute(tag, "w14:paraId");
      if (!para_id.ok()) return Err(std::move(para_id).error());
      para_.emplace();
      runs_.clear();
      para_->id = "p" + std::to_string(paragraph_base_ + doc_.paragraphs.size() + 1);
      para_->para_id = std::move(*para_id);
      if (table_.active && table_.row && table_.cell)
        para_->table_pos = TablePos{table_.table, *table_.row, *table_.cell};
      para_->in_cell = stack_contains("w:tc");
      if (stack_contains("mc:AlternateContent")) add_hold("alternate content");
      para_->start = tag.begin;
      p_depth_count_ = 0;  // counted when the tag is pushed
    }
    return {};
  }

  DStatus paragraph_child(const XmlToken& tag) {
    const std::string_view name = tag.name;
    const bool empty = tag.kind == XmlToken::Kind::empty_tag;
    if (!open_changes_.empty() && !passes_marker_rule(name)) {
      for (const auto& open : open_changes_) markers_[open.ref.change - change_base_] = true;
    }
    if (name == "w:r") {
      run_open_ = true;
      run_ = Run{};
      for (const auto& open : open_changes_) run_.changes.push_back(open.ref);
      if (stack_contains("w:sdt")) {
        run_.lock = "it is inside a content control";
      } else if (stack_contains("w:fldSimple")) {
        run_.lock = "it is inside a field";
      } else if (stack_contains("mc:AlternateContent")) {
        // An edit would change the copy read here and leave the other
        // alternatives saying the old text.
        run_.lock = "it is inside alternate content";
      }
      run_.in_field_code = std::find(fields_.begin(), fields_.end(), 0) != fields_.end();
      run_.in_field = !fields_.empty() || stack_contains("w:fldSimple");
      run_.start = run_.tag_start = tag.begin;
      run_.end = run_.tag_end = tag.end;
      run_depth_ = stack_.size();
      child_.reset();
    } else if (is_change_element(name)) {
      const ChangeKind kind = change_kind(name);
      if (kind == ChangeKind::MoveFrom || kind == ChangeKind::MoveTo) add_hold("moved text");
      if (stack_contains("w:pPr")) {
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
        open_changes_.push_back(OpenChange{name, stack_.size(), std::move(*ref)});
      }
    } else if (name == "w:pPrChange" || name == "w:rPrChange") {
      add_hold("a formatting change");
      auto ref = open_change(ChangeKind::Formatting, tag, false);
      if (!ref.ok()) return Err(std::move(ref).error());
    } else if (name == "w:fldSimple") {
      add_hold("a field");
    } else if (name == "w:sdt") {
      add_hold("a content control");
    } else if (name == "mc:AlternateContent") {
      add_hold("alternate content");
    } else if ((name == "w:pStyle" || name == "w:jc") && parent_is("w:pPr") &&
               !stack_contains("w:pPrChange")) {
      auto val = attribute(tag, "w:val");
      if (!val.ok()) return Err(std::move(val).error());
      (name == "w:pStyle" ? para_->style : para_->align) = std::move(*val);
    } else if ((name == "w:ilvl" || name == "w:numId") && parent_is("w:numPr") &&
               !stack_contains("w:pPrChange")) {
      auto val = attribute(tag, "w:val");
      if (!val.ok()) return Err(std::move(val).error());
      if (!para_->numbering) para_->numbering.emplace();
      (name == "w:ilvl" ? para_->numbering->ilvl : para_->numbering->num_id) = val->value_or("");
    }
    return {};
  }

  DStatus run_child(const XmlToken& tag) {
    const std::string_view name = tag.name;
    const bool direct = stack_.size() == run_depth_ + 1;
    if (direct) {
      child_ = Child{name, tag.begin, tag.end};
      collecting_ = (name == "w:t" || name == "w:delText") && tag.kind == XmlToken::Kind::start_tag;
      text_raw_.clear();
    }
    if (name == "w:fldChar" && direct) {
      add_hold("a field");
      run_.in_field = true;
      auto type = attribute(tag, "w:fldCharType");
      if (!type.ok()) return Err(std::move(type).error());
      if (*type == "begin") {
        fields_.push_back(0);
      } else if (*type == "separate") {
        if (!fields_.empty()) fields_.back() = 1;
      } else if (*type == "end") {
        if (!fields_.empty()) fields_.pop_back();
      }
    } else if (name == "w:rPrChange") {
      add_hold("a formatting change");
      auto ref = open_change(ChangeKind::Formatting, tag, false);
      if (!ref.ok()) return Err(std::move(ref).error());
      run_.has_format_change = true;
      if (!run_.lock) run_.lock = "it has a formatting change";
    } else if (name == "w:txbxContent") {
      add_hold("a text box");
    } else if (name == "w:footnoteReference" || name == "w:endnoteReference") {
      add_hold("a footnote");
    }
    return {};
  }

  // `begin`/`end` span the end tag, or the whole element when `empty`.
  void close_element(std::string_view name, uint64_t begin, uint64_t end, bool empty) {
    const size_t depth = stack_.size() - 1;
    if (!para_ && name == "w:tbl" && stack_count("w:tbl") == 1) table_ = TableContext{};
    if (para_ && name == "w:p" && p_depth_count_ == 1 && stack_.back() == "w:p") {
      // Either the paragraph's own end tag or its self-closing start tag.
      finish_paragraph(end);
    } else if (para_ && inside_paragraph() && !run_open_) {
      if (!open_changes_.empty() && open_changes_.back().depth == depth &&
          open_changes_.back().name == name) {
        TrackedChange& change = doc_.changes[open_changes_.back().ref.change - change_base_];
        change.end = end;
        change.content_end = begin;
        open_changes_.pop_back();
      }
    } else if (run_open_ && depth == run_depth_) {
      run_.end = end;
      runs_.push_back(std::move(run_));
      run_open_ = false;
    } else if (run_open_ && depth == run_depth_ + 1 && child_ && child_->name == name) {
      close_run_child(begin, end, empty);
    }
    stack_.pop_back();
    if (name == "w:p") p_depth_count_ = p_depth_count_ > 0 ? p_depth_count_ - 1 : 0;
    if (name == "mc:AlternateContent" && !alternatives_.empty()) alternatives_.pop_back();
  }

  void close_run_child(uint64_t begin, uint64_t end, bool empty) {
    const std::string_view name = child_->name;
    RunPiece piece;
    piece.start = child_->start;
    piece.end = end;
    if (name == "w:t" || name == "w:delText") {
      piece.kind = PieceKind::Text;
      piece.content_start = empty ? end : child_->tag_end;
      piece.content_end = empty ? end : begin;
      if (!empty) {
        auto text = fileguard::unescape_xml_text(text_raw_);
        if (text) {
          piece.text = std::move(*text);
        } else if (!run_.lock) {
          run_.lock = "its text could not be read";
        }
      }
    } else if (name == "w:br" || name == "w:cr") {
      piece.kind = PieceKind::Char;
      piece.text = "\n";
    } else if (name == "w:tab" || name == "w:ptab") {
      piece.kind = PieceKind::Char;
      piece.text = "\t";
    } else if (name == "w:noBreakHyphen") {
      piece.kind = PieceKind::Char;
      piece.text = "\xE2\x80\x91";
    } else if (name == "w:lastRenderedPageBreak") {
      piece.kind = PieceKind::PageBreakMark;
    } else if (name == "w:rPr") {
      run_.props = Span{child_->start, end};
      child_.reset();
      collecting_ = false;
      return;
    } else {
      piece.kind = PieceKind::Other;
    }
    run_.pieces.push_back(std::move(piece));
    child_.reset();
    collecting_ = false;
  }

  void finish_paragraph(uint64_t end) {
    Paragraph& p = *para_;
    p.end = end;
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
    doc_.paragraphs.push_back(std::move(p));
    para_.reset();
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
      }
    }
    for (const auto& p : doc_.paragraphs) {
      for (const auto& run : p.runs) {
        for (const auto& ref : run.changes) {
          TrackedChange& c = doc_.changes[ref.change - change_base_];
          if (!run.in_field_code) {
            for (const auto& piece : run.pieces) c.text += piece.text;
          }
          if (c.word_only) continue;
          if (run.changes.size() >= 2) {
            c.word_only = "it is a change inside another change";
          } else if (run.has_format_change) {
            c.word_only = "it has a formatting change inside it";
          } else if (run.in_field) {
            c.word_only = "it holds part of a field";
          } else if (run.lock && (run.lock->find("could not be read") != std::string::npos ||
                                  run.lock->find("CDATA") != std::string::npos)) {
            c.word_only = "its text could not be read";
          }
        }
      }
    }
  }

  struct Child {
    std::string_view name;
    uint64_t start, tag_end;
  };

  std::string_view xml_;
  ParsedDocument doc_;
  std::vector<std::string_view> stack_;
  std::optional<Paragraph> para_;
  std::vector<Run> runs_;     // the open paragraph's runs so far
  size_t p_depth_count_ = 0;  // w:p elements open since the paragraph began
  bool run_open_ = false;
  Run run_;
  size_t run_depth_ = 0;
  std::optional<Child> child_;
  bool collecting_ = false;
  std::string text_raw_;
  std::vector<OpenChange> open_changes_;
  std::vector<bool> markers_;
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
