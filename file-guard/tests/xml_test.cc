/*
 * Checks the XML layer in three steps: the tokenizer's byte spans and errors, the rules and events
 * of the part walker, and the readers of content types and relationships. Most tests are tables of
 * small XML strings and expected results, run through helpers that flatten a whole run into one
 * string, so a single comparison covers kinds, offsets, names and errors together. The tokenizer
 * tests fix what is an error within the markup, and the walker tests fix what makes a whole part
 * unacceptable. The two differ on purpose: input that ends inside open elements is a normal end
 * for the tokenizer and a malformed part for the walker.
 */
#include "file-guard/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file-guard/office_scan.h"

namespace qm::fileguard {
namespace {

// The visitor accepts each event, so "ok" means the walk reached the end of the part without
// finding an error.
std::string walk(std::string_view part) {
  auto status = walk_xml_part(part, [](const PartEvent&) -> Checked<bool> { return true; });
  return status.ok() ? std::string("ok") : status.error().sentence;
}

// Events as a compact trace: <name>, </name>, "text".
std::string trace(std::string_view part) {
  std::string out;
  auto status = walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::start) out += "<" + std::string(e.name) + ">";
    if (e.type == PartEvent::Type::end) out += "</" + std::string(e.name) + ">";
    if (e.type == PartEvent::Type::text) out += "\"" + std::string(e.text) + "\"";
    return true;
  });
  // On an error the trace gathered so far is dropped, so an expected value is either a full trace
  // or an error sentence, not a mix.
  return status.ok() ? out : status.error().sentence;
}

// The tests compare these with the whole error sentence, so a change of wording in the walker has
// to be made here too.
const std::string kMalformed = "the document has a malformed XML part";
const std::string kNotUtf8 = "the document has an XML part that is not UTF-8";
const std::string kDtd = "the document has an XML part with a DTD, which can pull in outside files";
const std::string kEntity = "the document has an XML part that uses an undeclared entity";
const std::string kDeep = "the document nests its XML more than 256 levels deep";

// A depth of 2 gives "<a><a></a></a>", and 0 gives an empty string.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// Tokens as "kind[begin,end)name|content" lines, or the error and its offset.
std::string tokens(std::string_view text, size_t start = 0) {
  // Indexed by the numeric value of the token's kind, so the labels must stay in the order in
  // which XmlToken::Kind declares its values; a kind added in the middle would shift the labels
  // after it.
  static const char* const kKinds[] = {"start",   "empty", "end",  "text",    "cdata",
                                       "comment", "pi",    "decl", "doctype", "ref"};
  XmlTokenizer t(text, start);
  std::string out;
  XmlToken token;
  while (true) {
    XmlStep step = t.next(token);
    // The depth is part of the result because unclosed elements are no error here: "<a><b>" ends
    // with "eof depth 2".
    if (step == XmlStep::end_of_input) return out + "eof depth " + std::to_string(t.depth());
    if (step == XmlStep::error)
      return out + "error at " + std::to_string(t.error_offset()) + ": " + std::string(t.error());
    out += std::string(kKinds[static_cast<int>(token.kind)]) + "[" + std::to_string(token.begin) +
           "," + std::to_string(token.end) + ")" + std::string(token.name) + "|" +
           std::string(token.content) + "\n";
    // A token's span has to begin at its "<". Text may begin with any character, so it is compared
    // with itself and passes, and references are exempt because they begin with "&".
    if (text.substr(token.begin, 1) !=
            (token.kind == XmlToken::Kind::text ? text.substr(token.begin, 1) : "<") &&
        token.kind != XmlToken::Kind::reference) {
      return out + "span does not start at markup";
    }
  }
}

TEST(XmlTokenizer, SpansOfEveryKind) {
  // Spans are half-open byte ranges over the whole input, so neighbours share a boundary: the
  // declaration is 21 bytes long and the doctype begins at 21. A ">" inside quotes ends neither
  // the doctype nor the tag "<a k='v>'>", which therefore runs from 52 to 62. Faults of a whole
  // tag, such as a repeated attribute, are reported at its "<", and faults of one attribute at the
  // start of its name: in "<a x='1'y='2'/>" that is 8, where y stands.
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x>'>]><a "
       "k='v>'>t&e;&#65;<![CDATA[<b>]]><!--c--><?p d?><b/></a>",
       "decl[0,21)xml| version='1.0'\n"
       "doctype[21,52)| a [<!ENTITY e 'x>'>]\n"
       "start[52,62)a| k='v>'\n"
       "text[62,63)|t\n"
       "ref[63,66)e|\n"
       "ref[66,71)#65|\n"
       "cdata[71,86)|<b>\n"
       "comment[86,94)|c\n"
       "pi[94,101)p| d\n"
       "empty[101,105)b|\n"
       "end[105,109)a|\n"
       "eof depth 0"},
      {"\xEF\xBB\xBF<w:p/>", "empty[3,9)w:p|\neof depth 0"},
      {"<a><b></a>",
       "start[0,3)a|\nstart[3,6)b|\nerror at 6: an end tag does not match its start tag"},
      {"</a>", "error at 0: an end tag has no start tag"},
      {"<a x='1' x='2'/>", "error at 0: an attribute is repeated"},
      {"<a p:x='1' q:x='2'/>", "empty[0,20)a| p:x='1' q:x='2'\neof depth 0"},
      {"<a x='1'y='2'/>", "error at 8: attributes are not separated by white space"},
      {"<a x=1/>", "error at 3: an attribute value is not quoted"},
      {"<a x='<'/>", "error at 3: an attribute value holds \"<\""},
      {"<a><b>", "start[0,3)a|\nstart[3,6)b|\neof depth 2"},
      {"<a>&amp</a>", "start[0,3)a|\nerror at 3: a reference is not closed by a semicolon"},
      {"<a><!x></a>", "start[0,3)a|\nerror at 3: unknown markup after \"<!\""},
      {"<a><!-- x", "start[0,3)a|\nerror at 3: a comment is not closed"},
      {"<a/ >", "error at 0: a tag is malformed"},
      {"<>", "error at 0: a tag has no name"},
      // A value never closed is refused for that, even when it holds "<".
      {"<a x='<", "error at 3: an attribute value is not closed"},
      {"<a x='<\"/>", "error at 3: an attribute value is not closed"},
      {"<a x=\"'<'\"/>", "error at 3: an attribute value holds \"<\""},
      {"<a x=\"'\" y='\"'/>", "empty[0,16)a| x=\"'\" y='\"'\neof depth 0"},
      {"<a x='1' y='2' z='3' x='4'/>", "error at 0: an attribute is repeated"},
      {"<a x='1' y='2' z='3' w='4'/>", "empty[0,28)a| x='1' y='2' z='3' w='4'\neof depth 0"},
  };
  // A search from the back limited to position 0 only asks whether the text begins with the byte
  // order mark. The tokenizer is then started behind those three bytes, and offsets still count
  // from the start of the text, which is why "<w:p/>" spans 3 to 9.
  for (const auto& [text, want] : cases)
    EXPECT_EQ(tokens(text, text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0), want) << text;
}

// A tag's attributes are plain, their raw values being their normalised
// ones, exactly when its attribute text holds no "&" and no tab, line feed
// or carriage return, wherever they stand: in a value or between them.
TEST(XmlTokenizer, PlainAttributesTable) {
  const std::pair<std::string, bool> cases[] = {
      {"<a>", true},
      {"<a/>", true},
      {"<a x='1'>", true},
      {"<a x = '1' y=\"2\" >", true},
      {"<a x=\"it's\" y='say \"hi\"'/>", true},
      {"<a x='a&amp;b'>", false},
      {"<a x='&#9;'/>", false},
      {"<a x='a\tb'>", false},
      {"<a x='a\nb'>", false},
      {"<a x='a\rb'>", false},
      {"<a\tx='1'>", false},
      {"<a x='1'\n/>", false},
      {"<a x='1'\r\n>", false},
      {"<a x\t='1'>", false},
      {"<a x=\n'1'>", false},
      {"<a x='1' y='2' z='3' w='x&lt;'/>", false},
      {"<a x='1' y='2' z='3' w='4' v='5'/>", true},
  };
  for (const auto& [text, plain] : cases) {
    XmlTokenizer t(text);
    XmlToken token;
    ASSERT_EQ(t.next(token), XmlStep::token) << text;
    EXPECT_EQ(token.plain_attributes, plain) << text;
    // Works the flag out again from the token's raw attribute text, so a wrong entry in the table
    // fails as well as a wrong flag.
    EXPECT_EQ(token.content.find_first_of("&\t\n\r") == std::string_view::npos, plain) << text;
  }
}

// Every attribute name's last byte has its bit in attribute_ends, and no
// other bit is set.
TEST(XmlTokenizer, AttributeEndsTable) {
  // The second string lists the last byte of each attribute name, not the names: "w:val"
  // contributes "l".
  const std::pair<std::string, std::string> cases[] = {
      {"<a>", ""},
      {"<a/>", ""},
      {"<a x='1'>", "x"},
      {"<a p:x='1' y = \"2\" w:val='&amp;'/>", "xyl"},
      {"<a xA='1' yb='2'>", "Ab"},
      {"<a x\t='1'\ny='2'/>", "xy"},
  };
  for (const auto& [text, ends] : cases) {
    XmlTokenizer t(text);
    XmlToken token;
    ASSERT_EQ(t.next(token), XmlStep::token) << text;
    uint32_t want = 0;
    // The low five bits of the byte choose one of 32 bits. "A" (65) and "a" (97) both give bit 1,
    // so a set bit only says that a name may be present, while a clear one rules out each name
    // ending in that byte.
    for (unsigned char c : ends) want |= uint32_t{1} << (c & 31);
    EXPECT_EQ(token.attribute_ends, want) << text;
  }
}

TEST(XmlTokenizer, AnErrorStaysAnError) {
  XmlTokenizer t("</a><b/>");
  XmlToken token;
  // The stray end tag is followed by a valid "<b/>", so a tokenizer that skipped past its error
  // would return a token on the second call.
  EXPECT_EQ(t.next(token), XmlStep::error);
  EXPECT_EQ(t.next(token), XmlStep::error);
}

TEST(XmlTokenizer, AttributeLookupByQualifiedName) {
  // The tag comes back as a token although w:bad holds an undeclared entity: references in values
  // are resolved only on lookup, so one bad value does not stop the others from being read.
  XmlTokenizer t("<w:r w:val=\"a&amp;b&#x41;\" val='plain' w:bad='&nbsp;' w:tab='x&#9;y\r\nz'>");
  XmlToken tag;
  ASSERT_EQ(t.next(tag), XmlStep::token);
  using S = XmlAttributeLookup::Status;
  // The name must match in full, prefix included, so neither "x:val" nor "w:va" finds "w:val". In
  // w:tab the referenced tab survives, while the literal carriage return and line feed become one
  // space together.
  const std::tuple<std::string, S, std::string> cases[] = {
      {"w:val", S::found, "a&bA"}, {"val", S::found, "plain"},    {"x:val", S::absent, ""},
      {"w:bad", S::malformed, ""}, {"w:tab", S::found, "x\ty z"}, {"w:va", S::absent, ""},
  };
  for (const auto& [name, status, value] : cases) {
    auto found = find_xml_attribute(tag, name);
    EXPECT_EQ(found.status, status) << name;
    EXPECT_EQ(found.value, value) << name;
  }
}

// What the writers put into parts and pages reads back as the same text,
// in character data and in double-quoted attributes (where XML itself turns
// a tab into a space).
TEST(XmlTokenizer, EscapingReadsBack) {
  // The columns are the raw text, its escaped form and the value read back from an attribute. The
  // last differs from the first only in the row with a tab. An apostrophe is left as it is, so
  // escaped text fits only into double-quoted attributes.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a<b>&c"},
      {"say \"hi\"", "say &quot;hi&quot;", "say \"hi\""},
      {"it's", "it's", "it's"},
      {"&amp;", "&amp;amp;", "&amp;"},
      {"\xE2\x80\xA2 tab\there", "\xE2\x80\xA2 tab\there", "\xE2\x80\xA2 tab here"},
      {"<", "&lt;", "<"},
      {"&&x\"", "&amp;&amp;x&quot;", "&&x\""},
      {">ends<", "&gt;ends&lt;", ">ends<"},
  };
  for (const auto& [text, escaped, attribute] : cases) {
    EXPECT_EQ(escape_xml(text), escaped) << text;
    // The text already in the string has to survive, which shows that the function appends and
    // does not overwrite.
    std::string appended = "kept";
    append_escaped_xml(appended, text);
    EXPECT_EQ(appended, "kept" + std::string(escaped)) << text;
    EXPECT_EQ(unescape_xml_text(escape_xml(text)), std::string(text)) << text;
    const std::string tag = "<x v=\"" + escape_xml(text) + "\"/>";
    XmlTokenizer tokens(tag);
    XmlToken token;
    ASSERT_EQ(tokens.next(token), XmlStep::token) << tag;
    EXPECT_EQ(find_xml_attribute(token, "v").value, attribute) << tag;
  }
}

TEST(XmlTokenizer, UnescapingText) {
  EXPECT_EQ(unescape_xml_text("a&lt;b&gt;&quot;&apos;&#x263A;&#10;"), "a<b>\"'\xE2\x98\xBA\n");
  EXPECT_EQ(unescape_xml_text("tab\there"), "tab\there");
  // Leading zeros do not count towards a number's size, so long references stay valid as long as
  // their value is in range; 10FFFF is the highest code point and becomes four UTF-8 bytes.
  EXPECT_EQ(unescape_xml_text("&#000000000065;&#x0000000000041;&#x00010FFFF;"),
            "AA\xF4\x8F\xBF\xBF");
  // Refused are unknown names, references without digits or a semicolon, zero, the surrogate D800
  // and values past the last code point (1114112 is 110000 in hexadecimal). A hexadecimal digit in
  // a decimal reference and a capital X are refused too.
  for (std::string_view bad : {"&nbsp;", "&", "&#;", "&#x;", "&#0;", "&#0000;", "&#xD800;",
                               "&#x110000;", "&#x000110000;", "&#1114112;", "&#12a;", "&#X41;"}) {
    EXPECT_FALSE(unescape_xml_text(bad).has_value()) << bad;
  }
  // Attribute values: each line end and tab one space, a referenced one kept.
  EXPECT_EQ(unescape_xml_attribute("a\r\nb\rc\nd\te&#13;&#9;f\r"), "a b c d e\r\tf ");
  // Each pair of carriage return and line feed gives its own single space, so two pairs give two,
  // not one or four.
  EXPECT_EQ(unescape_xml_attribute("\r\n\r\n&amp;"), "  &");
  EXPECT_FALSE(unescape_xml_attribute("a\r\n&lt").has_value());
}

TEST(WalkXmlPart, RulesTable) {
  // The 300 empty siblings never go deeper than two levels, so this part passes only if the limit
  // of 256 counts open elements and not elements seen.
  std::string siblings = "<r>";
  for (int i = 0; i < 300; ++i) siblings += "<s/>";
  siblings += "</r>";
  // The same bad reference is reported differently by place: "&#0;" is malformed in character data
  // but an undeclared entity in an attribute value, while "&nbsp;" is an undeclared entity in
  // both. An encoding may be absent or be UTF-8 in either case, but "utf8" without the hyphen is
  // refused. Exactly one root element is needed; comments and processing instructions may follow
  // it, but text, references and CDATA outside it are malformed.
  const std::pair<std::string, std::string> cases[] = {
      {"", kMalformed},
      {"\xEF\xBB\xBF", kMalformed},
      {"  \n ", kMalformed},
      {"<!-- c -->", kMalformed},
      {"\xEF\xBB\xBF\xFF\xFE<a/>", kNotUtf8},
      {"\xFF\xFE<\0a\0/\0>\0", kNotUtf8},
      {"\xEF\xBB\xBF<a/>", "ok"},
      {"<a>\xC3</a>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "ok"},
      {"<?xml version=\"1.0\" encoding='utf-8'?><a/>", "ok"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\"?><a/>", "ok"},
      {"<?xml version=1.0?><a/>", kMalformed},
      {"<!DOCTYPE a><a/>", kDtd},
      {"<a><!DOCTYPE a></a>", kDtd},
      {nested(256), "ok"},
      {nested(257), kDeep},
      {siblings, "ok"},
      {"<a/><b/>", kMalformed},
      {"<a/><!-- c -->\n ", "ok"},
      {"<a/>x", kMalformed},
      {"<a>&nbsp;</a>", kEntity},
      {"<a>&#0;</a>", kMalformed},
      {"<a>&#xD800;</a>", kMalformed},
      {"<a>&#x110000;</a>", kMalformed},
      {"<a>&</a>", kMalformed},
      {"<a>&amp</a>", kMalformed},
      {"<a b=\"&nbsp;\"/>", kEntity},
      {"<a b=\"&#0;\"/>", kEntity},
      {"<a b=\"&\"/>", kEntity},
      {"<a b='1' b='2'/>", kMalformed},
      {"<a p:a='1' q:a='2'/>", "ok"},
      {"<a b/>", kMalformed},
      {"<a b=1/>", kMalformed},
      {"<a b='1/>", kMalformed},
      {"<a></b>", kMalformed},
      {"</a>", kMalformed},
      {"<a>", kMalformed},
      {"<a><![CDATA[x<y]]></a>", "ok"},
      {"<![CDATA[x]]><a/>", kMalformed},
      {"&amp;<a/>", kMalformed},
      {"<a/><?pi x?>", "ok"},
      {"<a b='1'c='2'/>", kMalformed},
      {"<a>\xC2\xA0</a>\xC2\xA0", "ok"},
  };
  // The message is cut to 60 bytes because the nested and sibling parts run to over a thousand.
  for (const auto& [part, want] : cases) EXPECT_EQ(walk(part), want) << part.substr(0, 60);
}

TEST(WalkXmlPart, EventsAndReferences) {
  // Events carry names without their prefix, and an empty element gives both a start and an end.
  // Text is split at references, so "a&amp;b&#x41;" arrives as four text events that a visitor has
  // to join itself.
  EXPECT_EQ(trace("<w:p><w:t>a&amp;b&#x41;</w:t><br/></w:p>"),
            "<w:p><w:t>\"a\"\"&\"\"b\"\"A\"</t><br></br></p>");
  EXPECT_EQ(trace("<a><![CDATA[<x>]]></a>"), "<a>\"<x>\"</a>");
}

// Attribute names are checked for repeats however many a tag has: the
// first two apart, a few pairwise, many sorted. Each count is tried with a
// repeat of the first name, of the last, and of two neighbours at the end.
TEST(XmlTokenizer, RepeatedAttributesAtEveryCount) {
  auto tag_of = [](const std::vector<std::string>& names) {
    std::string tag = "<a";
    for (const auto& n : names) tag += " " + n + "='v'";
    return tag + "/>";
  };
  for (int count : {2, 3, 4, 8, 9, 10, 40}) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("n" + std::to_string(i));
    const std::string distinct = tag_of(names);
    // Taking four bytes off the length drops the leading "<a" and the closing "/>", which leaves
    // the attribute text that the token reports as its content.
    EXPECT_EQ(tokens(distinct), "empty[0," + std::to_string(distinct.size()) + ")a|" +
                                    distinct.substr(2, distinct.size() - 4) + "\neof depth 0")
        << count;
    // With two names, all three pairs are the same one; from three names on they differ.
    const std::pair<size_t, size_t> repeats[] = {
        {0, 1}, {0, names.size() - 1}, {names.size() - 2, names.size() - 1}};
    for (const auto& [first, second] : repeats) {
      std::vector<std::string> repeated = names;
      repeated[second] = repeated[first];
      EXPECT_EQ(tokens(tag_of(repeated)), "error at 0: an attribute is repeated")
          << count << ": " << first << " and " << second;
    }
    // The same local name under two prefixes is no repeat.
    std::vector<std::string> prefixed = names;
    prefixed[0] = "p:x";
    prefixed[names.size() - 1] = "q:x";
    // Neither prefix is declared anywhere in the tag, and the walker still accepts it.
    EXPECT_EQ(walk(tag_of(prefixed)), "ok") << count;
  }
}

// The open elements grow past any first allocation, and a tokenizer
// resumed inside elements closes them in order.
TEST(XmlTokenizer, DeepNestingAndResumedElements) {
  std::string deep;
  // Seven names in rotation make neighbouring elements differ, so end tags matched in a wrong
  // order would be noticed.
  for (int i = 0; i < 100'000; ++i) deep += "<e" + std::to_string(i % 7) + ">";
  XmlTokenizer t(deep);
  XmlToken token;
  XmlStep step;
  while ((step = t.next(token)) == XmlStep::token) {
  }
  EXPECT_EQ(step, XmlStep::end_of_input);
  EXPECT_EQ(t.depth(), 100'000u);
  std::string closing;
  // Counts down from the last index so that the names mirror the opening order, innermost first.
  for (int i = 99'999; i >= 0; --i) closing += "</e" + std::to_string(i % 7) + ">";
  const std::string whole = deep + closing;
  XmlTokenizer both(whole);
  size_t ends = 0;
  while ((step = both.next(token)) == XmlStep::token) ends += token.kind == XmlToken::Kind::end_tag;
  EXPECT_EQ(step, XmlStep::end_of_input);
  EXPECT_EQ(ends, 100'000u);
  EXPECT_EQ(both.depth(), 0u);
  // The depth limit belongs to the walker alone: the tokenizer has just read this same text to its
  // end.
  EXPECT_EQ(walk(whole), kDeep);

  std::vector<std::string> names;
  std::vector<std::string_view> open;
  std::string rest;
  for (int i = 0; i < 40; ++i) names.push_back("r" + std::to_string(i));
  // The views point into the strings of `names`, so they are taken only once that vector is
  // complete, because growing it could move the strings, and it has to outlive the tokenizers that
  // use them.
  for (const auto& n : names) open.push_back(n);
  rest = "<x>";
  // Builds "<x></x></r39></r38>" and so on down to "</r0>": one new element opens and closes
  // inside the resumed ones before those are closed. The list of open elements runs from outermost
  // to innermost, so r39 must close first.
  for (int i = 39; i >= 0; --i)
    rest += (i == 39 ? "</x>" : "") + std::string("</r") + std::to_string(i) + ">";
  XmlTokenizer resumed(rest, 0, open);
  // The elements handed over count as open before the first token is read.
  EXPECT_EQ(resumed.depth(), 40u);
  while ((step = resumed.next(token)) == XmlStep::token) {
  }
  EXPECT_EQ(step, XmlStep::end_of_input) << resumed.error_offset();
  EXPECT_EQ(resumed.error(), "");
  EXPECT_EQ(resumed.depth(), 0u);
  // r38 is open as well, but r39 is the innermost, and an end tag may close only that one.
  XmlTokenizer mismatched("</r38>", 0, open);
  EXPECT_EQ(mismatched.next(token), XmlStep::error);
  EXPECT_EQ(mismatched.error(), "an end tag does not match its start tag");
}

// A document type declaration is refused as one wherever it stands and
// however it ends: closed, cut at the end of the part, or with its subset
// unclosed; a declaration cut short of its name is only malformed.
TEST(WalkXmlPart, DeclarationsOfEveryShapeAreRefusedAsDtds) {
  // Case matters: "<!doctype" is merely malformed. The same characters inside a comment or CDATA
  // are plain content, and inside an attribute value it is the "<" that makes the part malformed.
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE a>", kDtd},
      {"<!DOCTYPE", kDtd},
      {"<!DOCTYPE a [<!ENTITY e 'x'>", kDtd},
      {"<a><!DOCTYPE", kDtd},
      {"<a><!DOCTYPE a ['", kDtd},
      {"<?xml version='1.0'?>\n<!DOCTYPE a", kDtd},
      {"<a/><!DOCTYPE a>", kDtd},
      {"<a/>\n<!DOCTYPE", kDtd},
      {"<!DOCTYP", kMalformed},
      {"<a><!DOCTYP</a>", kMalformed},
      {"<a><!doctype a></a>", kMalformed},
      {"<a><!-- <!DOCTYPE a> --></a>", "ok"},
      {"<a><![CDATA[<!DOCTYPE a>]]></a>", "ok"},
      {"<a b='<!DOCTYPE'/>", kMalformed},
  };
  for (const auto& [part, want] : cases) EXPECT_EQ(walk(part), want) << part;
}

TEST(WalkXmlPart, StopsWhenTheVisitorSaysSo) {
  int seen = 0;
  // The two events are the starts of a and b. The visitor returns false on the second, so the walk
  // never reaches the DOCTYPE or the missing end tag and still reports success; an ok status after
  // an early stop says nothing about the rest of the part.
  auto status = walk_xml_part("<a><b/><!DOCTYPE x>", [&](const PartEvent&) -> Checked<bool> {
    ++seen;
    return seen < 2;
  });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(seen, 2);
}

// Values are read in place from a tag with nothing to resolve, and
// resolved and normalised otherwise; both give the value XML defines.
TEST(Attributes, ValuesAndPrefixedIds) {
  // The expected results of looking up "a", of the prefixed id and of looking up "t". No value
  // means that the attribute is absent, which is kept apart from an empty value.
  struct Case {
    const char* xml;
    std::optional<std::string> a, id, t;
  };
  // Lookup here goes by local name and the first match wins, so p:a='1' q:a='2' gives "1". The
  // prefixed id passes over a bare id='256' and takes r:id or w:id. Names must match whole and in
  // case: neither "ta" nor "x:A" answers to the other names looked up, even where they share a
  // last-byte bit.
  const Case cases[] = {
      {"<e id='256' r:id='rId7' p:a='1' q:a='2' t='x&#9;y&lt;\r\nz'/>", "1", "rId7", "x\ty< z"},
      {"<e id='256' r:id='rId7' p:a='1' q:a='2'/>", "1", "rId7", std::nullopt},
      {"<e a=\"it's\" t='say \"hi\"'></e>", "it's", std::nullopt, "say \"hi\""},
      {"<e t='' x:a='z'/>", "z", std::nullopt, ""},
      {"<e\n a='1'\tt='x y'\r\n/>", "1", std::nullopt, "x y"},
      {"<e t='a\tb\nc' w:id='9'/>", std::nullopt, "9", "a b c"},
      {"<e t='a\tb'/>", std::nullopt, std::nullopt, "a b"},
      {"<e t='a\rb'/>", std::nullopt, std::nullopt, "a b"},
      {"<e a='&amp;' t='&#x41;'/>", "&", std::nullopt, "A"},
      {"<e/>", std::nullopt, std::nullopt, std::nullopt},
      {"<e id='1' t='plain'/>", std::nullopt, std::nullopt, "plain"},
      // The shortest attribute text that holds a name, "=" and its quotes.
      {"<e a=''/>", "", std::nullopt, std::nullopt},
      {"<e t=\"\"></e>", std::nullopt, std::nullopt, ""},
      {"<e x:t=''/>", std::nullopt, std::nullopt, ""},
      {"<e ta=''/>", std::nullopt, std::nullopt, std::nullopt},
      // Names whose last bytes share the bits the lookup tests first.
      {"<e x:A='1' xa='2' p:a='3'/>", "3", std::nullopt, std::nullopt},
      {"<e x:A='1' q:t='2'/>", std::nullopt, std::nullopt, "2"},
      {"<e x:A='1' xa='2'/>", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::optional<std::string> a, id, t;
    bool started = false;
    auto status = walk_xml_part(c.xml, [&](const PartEvent& e) -> Checked<bool> {
      if (e.type != PartEvent::Type::start) return true;
      started = true;
      if (auto v = attribute_value(e, "a")) a = std::string(*v);
      if (auto v = prefixed_id(e)) id = std::string(*v);
      if (auto v = attribute_value(e, "t")) t = std::string(*v);
      return true;
    });
    ASSERT_TRUE(status.ok()) << status.error().sentence;
    // Without this, a case that expects no values at all, such as "<e/>", would pass even if the
    // visitor had never seen a start event.
    EXPECT_TRUE(started);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(t, c.t);
  }
}

TEST(ScanContentTypes, MapsAndDuplicates) {
  ContentTypes types;
  ASSERT_TRUE(
      scan_content_types_xml("<Types><x:Override PartName='/Word/Document.xml' ContentType='A'/>"
                             "<Override PartName='word/document.xml' ContentType='B'/>"
                             "<Default Extension='XML' ContentType='application/xml'/><Default "
                             "Extension='png'/></Types>",
                             types)
          .ok());
  // Both Override names reduce to "word/document.xml" once the leading slash and the case are
  // dropped, so the second counts as a duplicate and its type replaces the first.
  EXPECT_TRUE(types.duplicate);
  EXPECT_EQ(types.overrides.at("word/document.xml"), "B");
  EXPECT_EQ(types.defaults.at("xml"), "application/xml");
  // A Default without a content type leaves no entry behind.
  EXPECT_EQ(types.defaults.count("png"), 0u);
}

TEST(ScanRelationships, Records) {
  std::vector<Relationship> rels;
  ASSERT_TRUE(scan_relationships_xml(
                  "<Relationships><Relationship Id='r1' "
                  "Type='http://x/officeDocument/2006/relationships/oleObject' "
                  "Target='a.bin' TargetMode='external'/><Relationship Id='r2' Type='http://x/'/>"
                  "<Relationship Id='r3'/></Relationships>",
                  rels)
                  .ok());
  // Each Relationship gives a record in document order, even the last one, which has only an Id.
  ASSERT_EQ(rels.size(), 3u);
  // The kind is the lower-cased end of the Type, here from "oleObject". A Type that ends in a
  // slash and a missing Type both give an empty kind. TargetMode counts as external when written
  // in lower case, and its absence means internal.
  EXPECT_EQ(rels[0].kind, "oleobject");
  EXPECT_TRUE(rels[0].external);
  EXPECT_EQ(rels[0].target, "a.bin");
  EXPECT_EQ(rels[1].kind, "");
  EXPECT_FALSE(rels[1].external);
  EXPECT_EQ(rels[2].kind, "");
}

}  // namespace
}  // namespace qm::fileguard
