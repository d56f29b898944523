// Generated documents with generated edits and decisions: every call either
// refuses with one of the engine's sentences or answers a package that an
// independent reader (pugixml, over the DOM) reads as asked.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "docx/edit.h"
#include "docx_fixture.h"
#include "file-guard/xml.h"
#include "independent_reader.h"

namespace qm::docx {
namespace {

using namespace testing;

// One seeded engine feeds each draw, so a failing seed printed by the test can be run again alone.
// The flip side is that adding, removing or reordering a single pick() shifts the documents and
// edits of later draws, and with them the outcome counts the test checks at its end.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Gives a value from 0 to n - 1. n must be positive: a zero would be a remainder by zero, so
  // callers check for empty lists first.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // The result is raw text: "&" and "<b>" are in the list on purpose, so whoever puts it into
  // markup must escape it, while a replacement passes it on as it is. The two-byte character in
  // "café" lets offsets fall inside a character.
  std::string words(int n) {
    static const char* const kWords[] = {"alpha", "beta", "fee",   "due",    "net",
                                         "30",    "days", "don't", "e-mail", "caf\xC3\xA9",
                                         "x",     "a",    "&",     "<b>"};
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += pick(5) == 0 ? ", " : " ";
      // The 14 is the length of kWords and has to change with it, or words are left out or read
      // past the end.
      out += kWords[pick(14)];
    }
    return out;
  }

  // Builds one run of one to four words. The trailing space, kept by xml:space, separates its
  // words from those of the next run, so that neighbouring runs do not fuse into one word.
  std::string text_run() {
    static const char* const kProps[] = {"", "<w:rPr><w:b/></w:rPr>", "<w:rPr><w:i/></w:rPr>",
                                         "<w:rPr><w:b/><w:i/></w:rPr>"};
    std::string run = "<w:r>" + std::string(kProps[pick(4)]) + "<w:t xml:space=\"preserve\">" +
                      fileguard::escape_xml(words(1 + pick(4))) + " </w:t>";
    // A tab or break splits the run's content into several elements, so a quote taken from the
    // paragraph can cross from one to another.
    if (pick(4) == 0) run += "<w:tab/><w:t>" + fileguard::escape_xml(words(1)) + "</w:t>";
    if (pick(6) == 0) run += "<w:br/>";
    return run + "</w:r>";
  }

  // Joins one to four pieces. Cases 0 to 4 come up once in nine draws each, and the default takes
  // the other four, so plain runs stay the most common piece.
  std::string paragraph() {
    std::string p = "<w:p>";
    for (int i = 1 + pick(4); i > 0; --i) {
      switch (pick(9)) {
        case 0:
          // The counter is raised before use and shared by the insertions and deletions, so no two
          // changes in a document carry the same w:id.
          p += "<w:ins w:id=\"" + std::to_string(++id_) + "\" w:author=\"" +
               (pick(2) ? "Ann" : "Bo") + "\">" + text_run() + "</w:ins>";
          break;
        case 1:
          // Deleted words sit in w:delText, which belongs to the text before the change and not to
          // the accepted text.
          p += "<w:del w:id=\"" + std::to_string(++id_) +
               "\" w:author=\"Ann\"><w:r><w:delText xml:space=\"preserve\">" +
               fileguard::escape_xml(words(2)) + " </w:delText></w:r></w:del>";
          break;
        case 2:
          // A complex field: the instruction between begin and separate is not displayed text,
          // while the 7 between separate and end is the field's result.
          p += "<w:r><w:fldChar "
               "w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
               "<w:r><w:fldChar "
               "w:fldCharType=\"separate\"/></w:r><w:r><w:t>7</w:t></w:r><w:r><w:fldChar "
               "w:fldCharType=\"end\"/></w:r>";
          break;
        case 3:
          p += "<w:sdt><w:sdtContent>" + text_run() + "</w:sdtContent></w:sdt>";
          break;
        case 4: {
          // Alternatives that say different things, the first with a
          // change in it at times.
          std::string choice = text_run();
          // Only the Choice branch can hold a change; the Fallback stays a plain run with words of
          // its own, so a reader that takes the wrong branch sees different text.
          if (pick(2))
            choice = "<w:ins w:id=\"" + std::to_string(++id_) + "\" w:author=\"Ann\">" + choice +
                     "</w:ins>";
          p += "<mc:AlternateContent><mc:Choice Requires=\"w14\">" + choice +
               "</mc:Choice><mc:Fallback>" + text_run() + "</mc:Fallback></mc:AlternateContent>";
          break;
        }
        default:
          p += text_run();
      }
    }
    return p + "</w:p>";
  }

  // Makes one to five blocks, about one in five a table. A table row has two cells with a
  // paragraph each, so the document can have more paragraphs than blocks.
  std::string body() {
    std::string out;
    for (int i = 1 + pick(5); i > 0; --i) {
      if (pick(5) == 0) {
        out += "<w:tbl><w:tr><w:tc>" + paragraph() + "</w:tc><w:tc>" + paragraph() +
               "</w:tc></w:tr></w:tbl>";
      } else {
        out += paragraph();
      }
    }
    return out;
  }

  // A replacement of a stretch of a paragraph's accepted text.
  Replacement replacement(const ParsedDocument& doc) {
    // The document must have at least one paragraph, since pick() cannot take zero; the test
    // asserts this before it asks for a replacement.
    const Paragraph& p =
        doc.paragraphs[static_cast<size_t>(pick(static_cast<int>(doc.paragraphs.size())))];
    // The quote starts out empty and stays so when the paragraph has no accepted text, which puts
    // the empty-quote case to the engine as well.
    Replacement r{p.id, "", words(1 + pick(3))};
    if (!p.text.empty()) {
      // The stretch never runs past the text: with 10 bytes and start 7, at most min(3, 24) = 3
      // bytes remain, so the length is 1 to 3 and the end is at most 10.
      size_t start = static_cast<size_t>(pick(static_cast<int>(p.text.size())));
      size_t length = 1 + static_cast<size_t>(
                              pick(static_cast<int>(std::min<size_t>(p.text.size() - start, 24))));
      // Whole characters, as a quote the model copies always is.
      while (start > 0 && (static_cast<unsigned char>(p.text[start]) & 0xC0) == 0x80) --start;
      // The end is widened after the start has moved back. In "café", 5 bytes long, a start of 4
      // with length 1 falls on the second byte of the last letter: start becomes 3, then length
      // grows to 2 and covers the whole letter.
      while (start + length < p.text.size() &&
             (static_cast<unsigned char>(p.text[start + length]) & 0xC0) == 0x80)
        ++length;
      r.quote = p.text.substr(start, length);
      // Half of the replacements keep the first half of the quote, so old and new text share a
      // beginning. The half is counted in bytes and can cut a two-byte character, which yields new
      // text that is not valid UTF-8 and reaches that refusal.
      if (pick(2)) r.with = r.quote.substr(0, r.quote.size() / 2) + r.with;
    }
    return r;
  }

 private:
  std::mt19937 rng_;
  uint64_t id_ = 0;
};

// Matched as fragments, because the full messages also name a paragraph or an author. A refusal
// reworded in the engine must be reworded here too.
const std::set<std::string> kRefusals = {
    "the new text is not valid UTF-8",
    "in paragraph",
    "the quote is empty",
    "the quote is not in the paragraph (check it against read_docx)",
    "the quote appears more than once in the paragraph; quote more of it",
    "two edits overlap in paragraph",
    "cannot edit this text in paragraph",
    "has no text to anchor an insertion to",
    "there is no change that Quenmoor can decide",
    "there is no change by",
    "is both accepted and rejected; decide it once",
    "Open in Word to decide this change",
};

// A message that mentions the self-check is not accepted even when it contains a listed fragment:
// it means the engine built a result and then found it wrong, which is a failure here and not a
// refusal.
bool known_refusal(const Error& e) {
  for (const auto& sentence : kRefusals) {
    if (e.message.find(sentence) != std::string::npos)
      return e.message.find("self-check") == std::string::npos;
  }
  return false;
}

TEST(EngineProperty, GeneratedDocumentsEditsAndDecisions) {
  // The time is fixed so that separate calls with the same input can be compared byte for byte.
  const EditContext stamp{"Prop", std::chrono::system_clock::from_time_t(1700000000)};
  int edited = 0, refused = 0, edited_after_decision = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    Generator gen(seed);
    // The image gives the package an entry that no edit concerns, for the comparison of compressed
    // bytes at the end of the loop.
    const std::string package =
        package_with(gen.body(), {{"word/media/image1.png", std::string(3000, '\x89')}});
    const ParsedDocument doc = parsed_package(package);
    ASSERT_FALSE(doc.paragraphs.empty());
    // Parser and independent reader have to agree on both views before anything is edited;
    // otherwise a later difference could not be blamed on the edit.
    const IndependentTexts before = independent_texts(package);
    ASSERT_EQ(before.accepted.size(), doc.paragraphs.size()) << seed;
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
      ASSERT_EQ(before.accepted[i], doc.paragraphs[i].text) << seed;
      ASSERT_EQ(before.rejected[i], doc.paragraphs[i].old_text) << seed;
    }

    // 0 replacements, 1 accept decisions, 2 reject decisions, 3 a decision
    // and then a replacement
    const int mode = gen.pick(4);
    // ops is what gets applied; replacements holds the same replacements by themselves, for the
    // calls that take no decisions and for working out the expected text.
    std::vector<EditOperation> ops;
    std::vector<Replacement> replacements;
    // The quote is drawn from the text as it reads before the decision. After a Reject the
    // paragraph may read differently, so a refusal is a legitimate outcome here.
    if (mode == 3) {
      ops.push_back(Decision{{DecisionTarget::Kind::All, ""},
                             gen.pick(2) ? Verdict::Accept : Verdict::Reject});
      replacements.push_back(gen.replacement(doc));
      ops.push_back(replacements.back());
    } else if (mode == 0) {
      for (int i = 1 + gen.pick(2); i > 0; --i) replacements.push_back(gen.replacement(doc));
      ops.assign(replacements.begin(), replacements.end());
    } else {
      const Verdict v = mode == 1 ? Verdict::Accept : Verdict::Reject;
      // Without changes the target has to be All, because picking from an empty list would call
      // pick(0).
      if (gen.pick(2) || doc.changes.empty()) {
        ops.push_back(Decision{{DecisionTarget::Kind::All, ""}, v});
      } else {
        ops.push_back(Decision{
            {DecisionTarget::Kind::Change,
             doc.changes[static_cast<size_t>(gen.pick(static_cast<int>(doc.changes.size())))].id},
            v});
      }
    }
    auto result = apply_operations(package, ops, stamp);
    if (seed % 3 == 0) {
      // The same call on the package as already opened and parsed answers
      // the same, byte for byte (every third case: the test stays short).
      auto opened = open_docx(package);
      ASSERT_TRUE(opened.ok());
      auto again = apply_operations_to(*opened, doc, ops, stamp);
      // Success must agree before either branch runs, since each branch reads the value or the
      // error of both results.
      ASSERT_EQ(again.ok(), result.ok()) << seed;
      if (again.ok()) {
        EXPECT_EQ(again->package, result->package) << seed;
        EXPECT_EQ(again->touched_paragraphs, result->touched_paragraphs) << seed;
        EXPECT_EQ(again->tracked_changes_written, result->tracked_changes_written) << seed;
        EXPECT_EQ(again->decided.size(), result->decided.size()) << seed;
      } else {
        EXPECT_EQ(again.error().full_text(), result.error().full_text()) << seed;
      }
    }
    if (mode == 3 && result.ok()) {
      // The replacements read the decided package as the decider checked
      // it: the same as deciding, saving, and editing the saved bytes.
      auto decided = decide_changes(package, {std::get<Decision>(ops[0])});
      ASSERT_TRUE(decided.ok()) << seed << ": " << decided.error().full_text();
      auto sequential = apply_edits(decided->package, replacements, stamp);
      ASSERT_TRUE(sequential.ok()) << seed << ": " << sequential.error().full_text();
      EXPECT_EQ(sequential->package, result->package) << seed;
      ++edited_after_decision;
      continue;
    }
    if (mode == 0) {
      // The previews' text-only path writes exactly the document the saved
      // package holds, or refuses with the same words.
      auto opened = open_docx(package);
      ASSERT_TRUE(opened.ok());
      auto largest = largest_change_id(*opened);
      ASSERT_TRUE(largest.ok());
      auto text = edit_document_text(*opened, doc, replacements, stamp, *largest);
      ASSERT_EQ(text.ok(), result.ok()) << seed;
      if (text.ok()) {
        EXPECT_EQ(text->document_xml, document_of(result->package)) << seed;
        EXPECT_EQ(text->tracked_changes_written, result->tracked_changes_written) << seed;
        EXPECT_EQ(text->touched_paragraphs, result->touched_paragraphs) << seed;
      } else {
        EXPECT_EQ(text.error().full_text(), result.error().full_text()) << seed;
      }
      // A preview of one replacement, its paragraph read alone, the same.
      if (replacements.size() == 1) {
        auto alone = edit_paragraph_text(*opened, doc, replacements[0], stamp, *largest,
                                         paragraph_states_for(*opened, doc, replacements));
        ASSERT_EQ(alone.ok(), text.ok()) << seed;
        if (alone.ok()) {
          EXPECT_EQ(alone->document_xml, text->document_xml) << seed;
          // Touched paragraphs are zero-based indexes into the document's paragraphs. A single
          // replacement is under test, so the first entry is the one to compare.
          const uint64_t k = text->touched_paragraphs[0];
          EXPECT_EQ(alone->document.paragraphs[k].text, text->document.paragraphs[k].text) << seed;
          EXPECT_EQ(alone->document.paragraphs[k].old_text, text->document.paragraphs[k].old_text)
              << seed;
          EXPECT_EQ(alone->document.paragraphs[k].runs.size(),
                    text->document.paragraphs[k].runs.size())
              << seed;
        } else {
          EXPECT_EQ(alone.error().full_text(), text.error().full_text()) << seed;
        }
      }
    }
    if (!result.ok()) {
      EXPECT_TRUE(known_refusal(result.error())) << seed << ": " << result.error().full_text();
      ++refused;
      continue;
    }
    ++edited;
    const IndependentTexts after = independent_texts(result->package);
    ASSERT_EQ(after.accepted.size(), before.accepted.size()) << seed;
    if (mode == 0) {
      std::vector<std::string> expected = before.accepted;
      for (const auto& r : replacements) {
        // Paragraph ids count from 1 and indexes from 0: "p3" gives 3 and then index 2.
        size_t index = std::stoul(r.paragraph.substr(1)) - 1;
        expected[index].replace(doc.paragraphs[index].text.find(r.quote), r.quote.size(), r.with);
      }
      // Two replacements in one paragraph shift each other; compare the simple cases only.
      if (replacements.size() == 1 || replacements[0].paragraph != replacements[1].paragraph) {
        EXPECT_EQ(after.accepted, expected) << seed;
      }
      // Replacements must be written as tracked changes: rejecting them all has to bring back the
      // rejected view from before the edit.
      EXPECT_EQ(after.rejected, before.rejected) << seed;
    } else if (mode == 1) {
      EXPECT_EQ(after.accepted, before.accepted) << seed;
    } else {
      // Only mode 2 gets here, as a successful mode 3 has already continued. Rejecting a change
      // leaves the rejected view as it was, just as accepting one leaves the accepted view.
      EXPECT_EQ(after.rejected, before.rejected) << seed;
    }
    // Entries other than the document keep their compressed bytes.
    auto a = zip::ZipReader::open(package, true);
    auto b = zip::ZipReader::open(result->package, true);
    ASSERT_TRUE(a.ok() && b.ok());
    for (uint64_t i = 0; i < (*a)->count(); ++i) {
      if ((*a)->entry(i)->name == "word/document.xml") continue;
      // The fallbacks differ so that an entry neither side can read compares as unequal instead of
      // passing. Entries are paired by index, so their order must be kept too.
      EXPECT_EQ((*a)->read_compressed(i, 1 << 20).value_or("a"),
                (*b)->read_compressed(i, 1 << 20).value_or("b"));
    }
  }
  // The generator must reach both outcomes, or the property says little.
  EXPECT_GT(edited, 30);
  EXPECT_GT(refused, 5);
  // Guards the mode 3 comparison, which proves nothing if its combined calls are all refused.
  EXPECT_GT(edited_after_decision, 3);
}

}  // namespace
}  // namespace qm::docx
