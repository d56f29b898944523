// Replacements become tracked changes by rewriting only the runs whose text
// changes: each such run is split into runs that repeat its own start tag
// and properties, so the reviewer sees the words that differ and nothing
// else moves.
#include <algorithm>
#include <ctime>
#include <limits>

#include "base/unicode.h"
#include "docx/diff.h"
#include "docx/edit.h"
#include "docx/package.h"
#include "docx/parse.h"
#include "docx/self_check.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "splice.h"

namespace qm::docx {
namespace {

constexpr const char* kIdsUsedUp =
    "the document's change ids are used up, so Quenmoor cannot add tracked changes to it";
constexpr const char* kControl = "the new text has a control character Word cannot store";

// Offsets here and in the next two structs are bytes in the paragraph's original text, and ranges
// exclude their end.
struct PlannedDeletion {
  uint64_t from, to;
};
struct PlannedInsertion {
  uint64_t at;
  std::string text;
};
// The whole quote and its replacement, kept beside the finer diff: it serves the overlap check and
// the computation of the expected text.
struct PlannedSpan {
  uint64_t start, end;
  std::string with;
};
struct ParagraphPlan {
  std::vector<PlannedDeletion> deletions;
  std::vector<PlannedInsertion> insertions;
  std::vector<PlannedSpan> spans;
};

struct RunSpan {
  uint64_t run, start, end;
};

// One stretch of a run being split. The bytes are a view into the parsed piece, the document XML
// or a planned insertion, so all of these must outlive the segment.
struct RunSegment {
  enum class Kind { text, markup, inserted } kind;
  bool deleted = false;
  std::string_view bytes;  // text or markup
};

// Hands out w:id values above every id the package's parts use.
class IdCounter {
 public:
  // With no id in use, counting starts at 1; with 41 as the largest, at 42. If the largest is
  // already the 64-bit maximum, adding one would wrap to 0, so the counter starts out used up.
  explicit IdCounter(std::optional<uint64_t> largest) {
    if (!largest) {
      next_ = 1;
    } else if (*largest == std::numeric_limits<uint64_t>::max()) {
      used_up_ = true;
    } else {
      next_ = *largest + 1;
    }
  }
  DResult<uint64_t> take() {
    if (used_up_) return fail(kIdsUsedUp);
    uint64_t id = next_;
    // The maximum itself may still be handed out once; the flag then stops the next call, where an
    // increment would have wrapped.
    if (next_ == std::numeric_limits<uint64_t>::max()) {
      used_up_ = true;
    } else {
      ++next_;
    }
    return id;
  }

 private:
  uint64_t next_ = 1;
  bool used_up_ = false;
};

// Tab (0x09) and line feed (0x0A) pass because write_run_text turns them into elements. Carriage
// return is refused, as are DEL and the range up to 0x9F.
bool storable(char32_t c) {
  if (c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return false;
  // XML cannot hold these two either, though they are not control characters.
  return c != 0xFFFE && c != 0xFFFF;
}

bool all_storable(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!storable(unicode::next(text, i))) return false;
  }
  return true;
}

// The largest number written as w:id="<digits>" in the text.
void scan_ids(std::string_view text, std::optional<uint64_t>& largest) {
  // This is a plain text search, so it also sees w:id on elements that are not changes; that can
  // only move the first new id higher.
  constexpr std::string_view kMark = "w:id=\"";
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    size_t p = at + kMark.size();
    uint64_t value = 0;
    bool digits = false, fits = true;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      const uint64_t d = static_cast<uint64_t>(text[p] - '0');
      // Tests for overflow before multiplying: value * 10 + d fits exactly when value is at most
      // (max - d) / 10. Once a number does not fit, its other digits are still consumed but the
      // number is ignored.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) fits = false;
      if (fits) value = value * 10 + d;
      digits = true;
      ++p;
    }
    if (digits && fits && (!largest || value > *largest)) largest = value;
  }
}

// Gives UTC to the second, so time zero of the system clock becomes 1970-01-01T00:00:00Z.
std::string format_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

Err<Error> in_paragraph(const std::string& id, std::string reason) {
  return fail_with_cause("in paragraph " + id, std::move(reason));
}
Err<Error> cannot_edit(const std::string& id, std::string reason) {
  return fail_with_cause("cannot edit this text in paragraph " + id, std::move(reason));
}

// Writes text as run content, with line feeds as w:br and tabs as w:tab, because these are
// elements and not characters in a run. "a\tb\nc" gives a text element for a, a tab, one for b, a
// break and one for c. Empty parts write no element, so empty text adds nothing. The name is w:t,
// or w:delText inside a deletion.
void write_run_text(std::string& out, std::string_view text, std::string_view name) {
  size_t line_start = 0;
  bool first_line = true;
  while (true) {
    size_t line_end = text.find('\n', line_start);
    std::string_view line =
        text.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    if (!first_line) out += "<w:br/>";
    first_line = false;
    size_t part_start = 0;
    bool first_part = true;
    while (true) {
      size_t part_end = line.find('\t', part_start);
      std::string_view part =
          line.substr(part_start, part_end == std::string_view::npos ? std::string_view::npos
                                                                     : part_end - part_start);
      if (!first_part) out += "<w:tab/>";
      first_part = false;
      if (!part.empty()) {
        out += '<';
        out += name;
        // Without this attribute Word drops white space at the ends of the element, and splitting
        // a run often leaves a part such as " cat" that starts with a space.
        out += " xml:space=\"preserve\">";
        out += fileguard::escape_xml(part);
        out += "</";
        out += name;
        out += '>';
      }
      if (part_end == std::string_view::npos) break;
      part_start = part_end + 1;
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 1;
  }
}

// Collects all replacements first and writes afterwards: call plan for each replacement, then
// rewrite_runs once, then read the results. It keeps a view of the document XML and a reference to
// the parsed document, so both must outlive it.
class Writer {
 public:
  Writer(const DocxPackage& package, const ParsedDocument& document, const EditContext& context,
         IdCounter ids)
      : xml_(package.document_xml), doc_(document), ids_(ids) {
    date_ = format_date(context.time);
    // Escaped once here because change_start puts it into an attribute as it stands.
    author_ = fileguard::escape_xml(context.author);
  }

  // Checks one replacement and records its deletions and insertions against the original paragraph
  // text; no markup is made yet. A failure ends the whole set of edits in write_edits_text, so a
  // partly filled plan is not written.
  DStatus plan(const Replacement& r) {
    const Paragraph* paragraph = nullptr;
    uint64_t index = 0;
    for (; index < doc_.paragraphs.size(); ++index) {
      if (doc_.paragraphs[index].id == r.paragraph) {
        paragraph = &doc_.paragraphs[index];
        break;
      }
    }
    if (!paragraph) return fail("there is no paragraph " + r.paragraph);
    const std::string& id = paragraph->id;
    if (r.quote.empty()) return in_paragraph(id, "the quote is empty");
    // A quote that is not UTF-8 could only match across a character.
    const size_t match =
        fileguard::is_valid_utf8(r.quote) ? paragraph->text.find(r.quote) : std::string::npos;
    if (match == std::string::npos) {
      return in_paragraph(id, "the quote is not in the paragraph (check it against read_docx)");
    }
    // The second search starts one character after the match, not at its end, so overlapping
    // occurrences count too: the quote "aa" in "aaa" matches at 0 and at 1 and is refused as
    // ambiguous.
    size_t next_char = match;
    (void)unicode::next(paragraph->text, next_char);
    if (paragraph->text.find(r.quote, next_char) != std::string::npos) {
      return in_paragraph(id,
                          "the quote appears more than once in the paragraph; quote more of it");
    }
    if (!fileguard::is_valid_utf8(r.with)) return fail("the new text is not valid UTF-8");
    if (!all_storable(r.with)) return fail(kControl);
    ParagraphPlan& plan = plans_[index];
    const uint64_t match_end = match + r.quote.size();
    for (const auto& span : plan.spans) {
      // Ranges that only touch, such as [0,3) and [3,5), are allowed. Refusing real overlaps keeps
      // the deletions of different edits disjoint and lets expected_accepted_texts replace each
      // span independently.
      if (span.start < match_end && match < span.end)
        return fail("two edits overlap in paragraph " + id);
    }
    plan.spans.push_back(PlannedSpan{match, match_end, r.with});
    // Tracks the place in the old text that the diff has reached, which is where an insertion
    // belongs. For the quote "red cat" at 10 and the new text "blue cat", the deletion is [10,13)
    // and "blue" is inserted at 13, right after the deleted word.
    uint64_t p = match;
    for (const auto& piece : diff_words(r.quote, r.with)) {
      if (piece.kind == DiffKind::Same) {
        p = match + piece.end;
      } else if (piece.kind == DiffKind::Deleted) {
        plan.deletions.push_back(PlannedDeletion{match + piece.start, match + piece.end});
        p = match + piece.end;
      } else {
        plan.insertions.push_back(
            PlannedInsertion{p, r.with.substr(piece.start, piece.end - piece.start)});
      }
    }
    return {};
  }

  // The map is ordered by paragraph index, so paragraphs are rewritten, and change ids handed out,
  // in the order of the parsed document.
  DStatus rewrite_runs() {
    for (const auto& [index, plan] : plans_) {
      DStatus status = rewrite_paragraph(doc_.paragraphs[index], plan);
      if (!status.ok()) return status;
    }
    return {};
  }

  // Works out what each paragraph must read once the changes are accepted, directly from the
  // quotes and new texts and not from the written markup, so the later checks compare two separate
  // results. Paragraphs without edits are included unchanged, keeping the index equal to the
  // paragraph index.
  std::vector<std::string> expected_accepted_texts() const {
    std::vector<std::string> out;
    out.reserve(doc_.paragraphs.size());
    for (uint64_t i = 0; i < doc_.paragraphs.size(); ++i) {
      std::string text = doc_.paragraphs[i].text;
      auto plan = plans_.find(i);
      if (plan != plans_.end()) {
        std::vector<PlannedSpan> spans = plan->second.spans;
        // Replacing from the last span to the first keeps the offsets of the remaining spans
        // valid, since a replacement shifts only the text after it.
        std::sort(spans.begin(), spans.end(),
                  [](const auto& a, const auto& b) { return a.start > b.start; });
        for (const auto& s : spans) text.replace(s.start, s.end - s.start, s.with);
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  std::vector<Rewrite>& rewrites() { return rewrites_; }
  uint64_t written() const { return written_; }

 private:
  // Finds the runs that the plan touches, checks every one of them, and only then writes markup,
  // so no change id is spent in a paragraph that turns out not to be editable.
  DStatus rewrite_paragraph(const Paragraph& p, const ParagraphPlan& plan) {
    // One run can have several spans, one for each piece of its text; neighbouring ones are joined
    // so that a run is handled as a single range.
    std::vector<RunSpan> spans;
    for (const auto& s : p.spans) {
      if (!spans.empty() && spans.back().run == s.run) {
        spans.back().end = s.end;
      } else {
        spans.push_back(RunSpan{s.run, s.start, s.end});
      }
    }
    std::map<uint64_t, std::vector<const PlannedInsertion*>> runs;  // run index to its insertions
    for (const auto& d : plan.deletions) {
      for (const auto& s : spans) {
        // Indexing the map is enough to mark the run as touched, with an empty insertion list if
        // it only loses text. A deletion across three runs marks all three.
        if (s.start < d.to && s.end > d.from) runs[s.run];
      }
    }
    for (const auto& ins : plan.insertions) {
      const RunSpan* anchor = nullptr;
      // An insertion goes into the run that holds the character before it, and so takes that run's
      // formatting. With runs [0,5) and [5,9), one at 5 belongs to the first. At 0 there is no
      // character before, so the first run is used.
      if (ins.at == 0) {
        if (!spans.empty()) anchor = &spans.front();
      } else {
        for (const auto& s : spans) {
          if (s.start < ins.at && ins.at <= s.end) {
            anchor = &s;
            break;
          }
        }
      }
      if (!anchor) return fail("paragraph " + p.id + " has no text to anchor an insertion to");
      runs[anchor->run].push_back(&ins);
    }
    // Only touched runs are checked; a field or drawing elsewhere in the paragraph does not block
    // the edit.
    for (const auto& [r, _] : runs) {
      const Run& run = p.runs[r];
      if (run.lock) return cannot_edit(p.id, *run.lock);
      if (!run.changes.empty())
        return cannot_edit(p.id, "it already has a tracked change; accept or reject that first");
      if (run.in_field) return cannot_edit(p.id, "it is inside a field");
      for (const auto& piece : run.pieces) {
        if (piece.kind == PieceKind::Other)
          return cannot_edit(p.id, "its run holds a drawing, note, symbol or field mark");
      }
      // The new runs copy the start tag and add their own closing tag. That cannot work when the
      // tag range is empty or when the tag is the entire run, as with a self-closing element.
      if (run.tag_start == run.tag_end || (run.tag_start == run.start && run.tag_end == run.end)) {
        return cannot_edit(p.id, "its run is written in a form Quenmoor does not split");
      }
    }
    for (const auto& [r, insertions] : runs) {
      DResult<std::string> markup = rewrite_run(p, r, plan, insertions);
      if (!markup.ok()) return Err(std::move(markup).error());
      // The rewrite replaces the run from its first to its last byte, so the markup has to carry
      // everything in the run that should survive.
      rewrites_.push_back(Rewrite{p.runs[r].start, p.runs[r].end, std::move(*markup)});
    }
    return {};
  }

  // Asking about the first byte of a segment is enough, because rewrite_run cuts text at every
  // deletion boundary and a segment is therefore wholly inside or wholly outside.
  static bool in_deletion(const ParagraphPlan& plan, uint64_t at) {
    for (const auto& d : plan.deletions) {
      if (d.from <= at && at < d.to) return true;
    }
    return false;
  }

  // Works in two passes: the run's pieces are first cut into kept, deleted and inserted segments
  // in text order, and the segments are then written out as runs.
  DResult<std::string> rewrite_run(const Paragraph& p, uint64_t r, const ParagraphPlan& plan,
                                   const std::vector<const PlannedInsertion*>& insertions) {
    const Run& run = p.runs[r];
    std::vector<RunSegment> segments;
    // Insertions at the same offset come out in the order they were planned.
    auto insert_at = [&](uint64_t at) {
      for (const auto* ins : insertions) {
        if (ins->at == at)
          segments.push_back(RunSegment{RunSegment::Kind::inserted, false, ins->text});
      }
    };
    bool first = true;
    for (const auto& span : p.spans) {
      if (span.run != r) continue;
      const RunPiece& piece = run.pieces[span.piece];
      // An insertion at 0 comes before any text, so the calls at the end of each piece or cut
      // would miss it.
      if (first && span.start == 0) insert_at(0);
      first = false;
      // A piece of this kind is copied as its original markup and is not cut, so it is kept or
      // deleted as a whole.
      if (piece.kind == PieceKind::Char) {
        segments.push_back(RunSegment{RunSegment::Kind::markup, in_deletion(plan, span.start),
                                      xml_.substr(piece.start, piece.end - piece.start)});
        insert_at(span.end);
        continue;
      }
      // For the text "the red cat" with a deletion [4,7) and an insertion at 7, the cuts are 4, 7
      // and 11: "the " is kept, "red" is deleted, the new text follows, and " cat" is kept.
      std::vector<uint64_t> cuts;
      for (const auto& d : plan.deletions) {
        for (uint64_t b : {d.from, d.to}) {
          if (span.start < b && b < span.end) cuts.push_back(b);
        }
      }
      for (const auto* ins : insertions) {
        if (span.start < ins->at && ins->at < span.end) cuts.push_back(ins->at);
      }
      // The end of the span is a cut as well, so the last stretch is written and an insertion
      // exactly at the end finds its place. Sorting and removing duplicates keeps a shared
      // boundary from producing an empty segment or a repeated insertion.
      cuts.push_back(span.end);
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      uint64_t from = span.start;
      for (uint64_t cut : cuts) {
        std::string_view text = std::string_view(piece.text).substr(from - span.start, cut - from);
        segments.push_back(RunSegment{RunSegment::Kind::text, in_deletion(plan, from), text});
        insert_at(cut);
        from = cut;
      }
    }
    // Taken as raw bytes from the document, so each new run repeats the attributes and formatting
    // of the old one, including any the parser does not interpret.
    const std::string_view start_tag = xml_.substr(run.tag_start, run.tag_end - run.tag_start);
    const std::string_view props =
        run.props ? xml_.substr(run.props->start, run.props->end - run.props->start) : "";
    std::string out;
    for (size_t k = 0; k < segments.size();) {
      const RunSegment& s = segments[k];
      if (s.kind == RunSegment::Kind::inserted) {
        auto id = ids_.take();
        if (!id.ok()) return Err(std::move(id).error());
        ++written_;
        out += change_start("w:ins", *id);
        out += start_tag;
        out += props;
        write_run_text(out, s.bytes, "w:t");
        out += "</w:r></w:ins>";
        ++k;
        continue;
      }
      const bool deleted = s.deleted;
      std::string content;
      // Neighbouring segments with the same state share one run, so a cut that changes nothing
      // between them does not split the run further, and one deletion in this run uses one id.
      for (; k < segments.size() && segments[k].kind != RunSegment::Kind::inserted &&
             segments[k].deleted == deleted;
           ++k) {
        if (segments[k].kind == RunSegment::Kind::text) {
          write_run_text(content, segments[k].bytes, deleted ? "w:delText" : "w:t");
        } else {
          content += segments[k].bytes;
        }
      }
      // An empty stretch would otherwise leave an empty run behind and, if deleted, use up an id
      // and add to the count.
      if (content.empty()) continue;
      if (deleted) {
        auto id = ids_.take();
        if (!id.ok()) return Err(std::move(id).error());
        ++written_;
        out += change_start("w:del", *id);
      }
      out += start_tag;
      out += props;
      out += content;
      out += "</w:r>";
      if (deleted) out += "</w:del>";
    }
    return out;
  }

  // Only the opening tag is made here; rewrite_run must add the matching closing tag. All changes
  // from one Writer share the same author and date.
  std::string change_start(std::string_view name, uint64_t id) const {
    std::string out = "<";
    out += name;
    out += " w:id=\"" + std::to_string(id) + "\" w:author=\"" + author_ + "\" w:date=\"" + date_ +
           "\">";
    return out;
  }

  std::string_view xml_;
  const ParsedDocument& doc_;
  IdCounter ids_;
  std::string date_, author_;
  // Keyed by index in doc_.paragraphs; several replacements in one paragraph add to the same plan.
  std::map<uint64_t, ParagraphPlan> plans_;
  std::vector<Rewrite> rewrites_;
  uint64_t written_ = 0;
};

}  // namespace

// Starts from the bytes of the whole file: opens and parses it, finds the first free id, and
// leaves the editing and checking to apply_edits_to.
DResult<WriteOutcome> apply_edits(const std::string& bytes,
                                  const std::vector<Replacement>& replacements,
                                  const EditContext& context) {
  if (replacements.empty()) return fail("no edits given");
  auto package = open_docx(bytes);
  if (!package.ok()) return Err(std::move(package).error());
  auto document = parse_document(package->document_xml);
  if (!document.ok()) return Err(std::move(document).error());
  auto largest = largest_change_id(*package);
  if (!largest.ok()) return Err(std::move(largest).error());
  auto checked = apply_edits_to(*package, *document, replacements, context, *largest);
  if (!checked.ok()) return Err(std::move(checked).error());
  return WriteOutcome{std::move(checked->package.bytes), checked->tracked_changes_written};
}

// Looks at every .xml entry under word/, because headers, footers and notes can hold ids as well
// as the main text. The result is empty if no id was found, which IdCounter takes as a start from
// 1.
DResult<std::optional<uint64_t>> largest_change_id(const DocxPackage& package) {
  std::optional<uint64_t> largest;
  auto archive = zip::ZipReader::open(package.bytes, false);
  if (!archive.ok()) return fail(archive.error());
  for (const auto& name : package.entries) {
    if (name.size() < 5 || name.compare(0, 5, "word/") != 0 ||
        name.compare(name.size() - 4, 4, ".xml") != 0) {
      continue;
    }
    // The package already holds this part's text, so it is not read from the archive again.
    if (name == "word/document.xml") {
      scan_ids(package.document_xml, largest);
      continue;
    }
    auto text = read_entry_text(**archive, name);
    if (!text.ok()) return Err(std::move(text).error());
    if (*text) scan_ids(**text, largest);
  }
  return largest;
}

namespace {

struct WrittenText {
  std::string document_xml;
  std::vector<Rewrite> rewrites;
  std::vector<std::string> accepted;
  uint64_t tracked_changes_written = 0;
};

// Every replacement is planned before any run is rewritten, so all quotes are matched against the
// original text and one edit cannot match words that another has added.
DResult<WrittenText> write_edits_text(const DocxPackage& package, const ParsedDocument& document,
                                      const std::vector<Replacement>& replacements,
                                      const EditContext& context,
                                      std::optional<uint64_t> largest_id) {
  if (replacements.empty()) return fail("no edits given");
  Writer writer(package, document, context, IdCounter(largest_id));
  for (const auto& r : replacements) {
    DStatus planned = writer.plan(r);
    if (!planned.ok()) return Err(std::move(planned).error());
  }
  DStatus rewritten = writer.rewrite_runs();
  if (!rewritten.ok()) return Err(std::move(rewritten).error());
  auto xml = splice_rewrites(package.document_xml, writer.rewrites());
  if (!xml) return fail("internal error: overlapping run rewrites");
  // The rewrites are moved out only after the splice has used them; the checks made by the callers
  // still need them.
  return WrittenText{std::move(*xml), std::move(writer.rewrites()),
                     writer.expected_accepted_texts(), writer.written()};
}

}  // namespace

DResult<CheckedEdit> apply_edits_to(const DocxPackage& package, const ParsedDocument& document,
                                    const std::vector<Replacement>& replacements,
                                    const EditContext& context,
                                    std::optional<uint64_t> largest_id) {
  auto written = write_edits_text(package, document, replacements, context, largest_id);
  if (!written.ok()) return Err(std::move(written).error());
  // The text is proved before it is packed; the package check then needs
  // only the archive to hold exactly that text.
  const std::vector<std::string> rejected = rejected_texts(document);
  std::map<std::string, std::string> parts;
  // The proof is made on the very string that is stored in the map and then packed, and map
  // entries stay at their address, so the reference remains valid.
  const std::string& xml =
      parts.emplace("word/document.xml", std::move(written->document_xml)).first->second;
  ProvenText proof{xml, prove_document_text(package.document_xml, document, xml, written->accepted,
                                            rejected, written->rewrites)};
  auto edited = rewrite_package(package, parts);
  if (!edited.ok()) return Err(std::move(edited).error());
  auto checked = check_edited_package(package, document, std::move(*edited), written->accepted,
                                      rejected, written->rewrites, &proof);
  if (!checked.ok()) return Err(std::move(checked).error());
  checked->tracked_changes_written = written->tracked_changes_written;
  return checked;
}

// Prepares the states that edit_paragraph_text looks up by paragraph index. Replacements that name
// an unknown paragraph are passed over here; planning reports them later.
ParagraphStates paragraph_states_for(const DocxPackage& package, const ParsedDocument& document,
                                     const std::vector<Replacement>& replacements) {
  std::vector<uint64_t> wanted;
  for (const auto& r : replacements) {
    for (uint64_t i = 0; i < document.paragraphs.size(); ++i) {
      if (document.paragraphs[i].id == r.paragraph) {
        wanted.push_back(i);
        break;
      }
    }
  }
  // Several replacements may name one paragraph. Sorting and removing duplicates asks for each
  // state once, and the loop below pairs states with indexes by position.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto states = paragraph_states(package.document_xml, wanted);
  ParagraphStates out;
  for (size_t k = 0; k < states.size(); ++k) out.emplace(wanted[k], std::move(states[k]));
  return out;
}

// The short way for a single replacement: it proves only the edited paragraph, starting from a
// prepared state, and falls back to edit_document_text when that is not possible.
DResult<TextEdit> edit_paragraph_text(const DocxPackage& package, const ParsedDocument& document,
                                      const Replacement& replacement, const EditContext& context,
                                      std::optional<uint64_t> largest_id,
                                      const ParagraphStates& states) {
  uint64_t index = 0;
  while (index < document.paragraphs.size() &&
         document.paragraphs[index].id != replacement.paragraph)
    ++index;
  auto state = states.find(index);
  // An unknown paragraph leaves the index at the paragraph count, normally finds no state, and so
  // gets its error from the full path.
  if (state == states.end())
    return edit_document_text(package, document, {replacement}, context, largest_id);
  auto written = write_edits_text(package, document, {replacement}, context, largest_id);
  if (!written.ok()) return Err(std::move(written).error());
  auto proved = prove_paragraph_text(package.document_xml, document, index, state->second.first,
                                     state->second.second, written->document_xml,
                                     written->accepted[index], written->rewrites);
  // A failed paragraph proof is not reported as an error; the edit is made again from the start
  // and the check of the whole document decides.
  if (!proved) return edit_document_text(package, document, {replacement}, context, largest_id);
  TextEdit out;
  out.touched_paragraphs = {index};
  out.document_xml = std::move(written->document_xml);
  out.document = std::move(*proved);
  out.tracked_changes_written = written->tracked_changes_written;
  return out;
}

// Edits the text without packing an archive, and returns the checked parse of the new XML together
// with the sorted indexes of the edited paragraphs, each listed once.
DResult<TextEdit> edit_document_text(const DocxPackage& package, const ParsedDocument& document,
                                     const std::vector<Replacement>& replacements,
                                     const EditContext& context,
                                     std::optional<uint64_t> largest_id) {
  auto written = write_edits_text(package, document, replacements, context, largest_id);
  if (!written.ok()) return Err(std::move(written).error());
  auto checked = self_check_document_text(package.document_xml, document, written->document_xml,
                                          written->accepted, written->rewrites);
  if (!checked.ok()) return Err(std::move(checked).error());
  TextEdit out;
  for (const auto& r : replacements) {
    for (uint64_t i = 0; i < document.paragraphs.size(); ++i) {
      if (document.paragraphs[i].id == r.paragraph) {
        out.touched_paragraphs.push_back(i);
        break;
      }
    }
  }
  std::sort(out.touched_paragraphs.begin(), out.touched_paragraphs.end());
  out.touched_paragraphs.erase(
      std::unique(out.touched_paragraphs.begin(), out.touched_paragraphs.end()),
      out.touched_paragraphs.end());
  // Moved only after the check above has read it.
  out.document_xml = std::move(written->document_xml);
  out.document = std::move(*checked);
  out.tracked_changes_written = written->tracked_changes_written;
  return out;
}

}  // namespace qm::docx
