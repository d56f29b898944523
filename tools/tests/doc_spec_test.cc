/*
 * Feeds JSON to the document specification reader and checks either the blocks it returns or the
 * exact sentence it refuses with. Small helpers wrap one block or one run in a complete
 * specification, so each table of cases names only the part at fault. Since only the first fault
 * is reported, many cases hold two faults to fix the reading order. The last tests check the JSON
 * schema offered to the model: its exact shape, and that blocks it accepts are also read.
 */
#include "tools/doc_spec.h"

#include <gtest/gtest.h>

#include "core/tool_arguments.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::tools::doc_spec_test {
namespace {

// Starts with the closing backtick of the variant name, so a case writes "unknown variant `nope"
// and appends this. The list order is part of the expected sentence.
constexpr const char* kUnknown =
    "`, expected one of `title`, `subtitle`, `heading`, `paragraph`, `table`, `list`, "
    "`page_break`, "
    "`signature_block`";

// Gives the reader's error, or "(read)" when there was none. The text is parsed outside the
// reader, so a case must be well-formed JSON: a syntax error would throw here and never reach the
// code under test.
std::string refusal(const std::string& json_text) {
  auto read = read_doc_spec(Json::parse(json_text));
  return read.ok() ? std::string("(read)") : read.error();
}

// A specification holding one block, so each case names only the block.
std::string block_refusal(const std::string& block) {
  return refusal(R"({"filename":"a.docx","blocks":[)" + block + "]}");
}

// Reads a single block for comparison by value. After a failed read it returns a PageBreak, so
// that the caller's comparison still has a block to work on once the failure is recorded.
Block one_block(const std::string& block) {
  auto read = read_doc_spec(Json::parse(R"({"filename":"a.docx","blocks":[)" + block + "]}"));
  EXPECT_TRUE(read.ok()) << block << ": " << (read.ok() ? "" : read.error());
  if (!read.ok() || read->blocks.size() != 1) return doc::PageBreak{};
  return read->blocks[0];
}

// The sentence is a std::string because some cases build it from a prefix and kUnknown.
struct Case {
  const char* input;
  std::string sentence;
};

// Fields that are present are read in key order, so blocks comes before filename. Missing ones are
// reported in the order of the structure, hence an empty object lacks `filename` first. The array
// form holds filename, metadata, blocks and footer. Since metadata may be absent, ["a.docx"] only
// fails at blocks, with two places already passed, and is reported as length 2.
TEST(DocSpecReader, WholeSpecificationSentences) {
  const Case cases[] = {
      {R"({"blocks":[]})", "missing field `filename`"},
      {R"({"filename":"a.docx"})", "missing field `blocks`"},
      {R"({})", "missing field `filename`"},
      // blocks is read before filename.
      {R"({"filename":7,"blocks":[{"type":"nope"}]})",
       std::string("unknown variant `nope") + kUnknown},
      {R"({"filename":7,"blocks":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"filename":"a.docx","blocks":{}})", "invalid type: map, expected a sequence"},
      {R"({"filename":"a.docx","blocks":null})", "invalid type: null, expected a sequence"},
      {R"("a.docx")", "invalid type: string \"a.docx\", expected struct DocSpec"},
      {R"("say \"hi\"\n")", "invalid type: string \"say \\\"hi\\\"\\n\", expected struct DocSpec"},
      {R"(12)", "invalid type: integer `12`, expected struct DocSpec"},
      {R"(true)", "invalid type: boolean `true`, expected struct DocSpec"},
      {R"(null)", "invalid type: null, expected struct DocSpec"},
      {R"([])", "invalid length 0, expected struct DocSpec with 4 elements"},
      {R"(["a.docx"])", "invalid length 2, expected struct DocSpec with 4 elements"},
      {R"(["a.docx",null])", "invalid length 2, expected struct DocSpec with 4 elements"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"(["a.docx",null,[],null,1])", "invalid length 5, expected fewer elements in array"},
      // The fifth element is only counted after the first four were read.
      {R"(["a.docx",null,{},null,1])", "invalid type: map, expected a sequence"},
      {R"(["a.docx",null,7])", "invalid type: integer `7`, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.input), c.sentence) << c.input;
}

// A level must be an integer in kind, not just in value: 2.0 is refused as a floating point
// number, and 1e1 is one too, shown as 10.0. A negative integer has the right kind but not the
// range, so its sentence says "invalid value" instead of "invalid type".
TEST(DocSpecReader, BlockSentences) {
  const Case cases[] = {
      {R"({"type":"Heading","level":1,"text":"x"})",
       std::string("unknown variant `Heading") + kUnknown},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({})", "missing field `type`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"heading","text":"x"})", "missing field `level`"},
      {R"({"type":"heading"})", "missing field `level`"},
      {R"({"type":"heading","level":1})", "missing field `text`"},
      {R"({"type":"heading","level":-1,"text":"x"})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"heading","level":2.0,"text":"x"})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"type":"heading","level":1e1,"text":"x"})",
       "invalid type: floating point `10.0`, expected usize"},
      {R"({"type":"heading","level":2.5,"text":"x"})",
       "invalid type: floating point `2.5`, expected usize"},
      {R"({"type":"heading","level":0.1,"text":"x"})",
       "invalid type: floating point `0.1`, expected usize"},
      {R"({"type":"heading","level":"2","text":"x"})",
       "invalid type: string \"2\", expected usize"},
      // level sorts before text: the level's fault is met first.
      {R"({"type":"heading","level":null,"text":5})", "invalid type: null, expected usize"},
      // The tag is read before any field, whatever the key order.
      {R"({"a":1,"text":5,"type":"nope"})", std::string("unknown variant `nope") + kUnknown},
      {R"({"text":5,"type":"title"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"subtitle"})", "missing field `text`"},
      {R"({"type":"paragraph"})", "missing field `runs`"},
      {R"({"type":"paragraph","runs":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"type":"table","header":["a"]})", "missing field `rows`"},
      {R"({"type":"table","rows":[]})", "missing field `header`"},
      {R"({"type":"table","header":["a"],"rows":[["b",5]]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"table","header":["a"],"rows":["b"]})",
       "invalid type: string \"b\", expected a sequence"},
      {R"({"type":"table","header":"a","rows":[]})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"list","items":[]})", "missing field `style`"},
      {R"({"type":"list","style":"bullet","items":[true]})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"list","style":{},"items":[]})", "invalid type: map, expected a string"},
      {R"({"type":"signature_block","name":"n"})", "missing field `title`"},
      {R"({"type":"signature_block","title":"t"})", "missing field `name`"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Block"},
      {R"("title")", "invalid type: string \"title\", expected internally tagged enum Block"},
      {R"(null)", "invalid type: null, expected internally tagged enum Block"},
  };
  for (const Case& c : cases) EXPECT_EQ(block_refusal(c.input), c.sentence) << c.input;
}

// The tag is taken off before elements are counted: ["page_break",1] has length 1 and
// ["title","a","b"] length 2. Too few elements name the variant, as in "struct variant
// Block::Heading with 2 elements", while too many speak of a "sequence".
TEST(DocSpecReader, PositionalBlockSentences) {
  const Case cases[] = {
      {R"([])", "missing field `type`"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["page_break",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["heading",2])",
       "invalid length 1, expected struct variant Block::Heading with 2 elements"},
      {R"(["heading"])",
       "invalid length 0, expected struct variant Block::Heading with 2 elements"},
      {R"(["title"])", "invalid length 0, expected struct variant Block::Title with 1 element"},
      {R"(["subtitle"])",
       "invalid length 0, expected struct variant Block::Subtitle with 1 element"},
      {R"(["paragraph"])",
       "invalid length 0, expected struct variant Block::Paragraph with 1 element"},
      {R"(["table",["a"]])",
       "invalid length 1, expected struct variant Block::Table with 2 elements"},
      {R"(["list"])", "invalid length 0, expected struct variant Block::List with 2 elements"},
      {R"(["signature_block","n"])",
       "invalid length 1, expected struct variant Block::Signature with 2 elements"},
      {R"(["title","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["heading",1,"a","b","c"])", "invalid length 4, expected 2 elements in sequence"},
      // Fields are read before surplus elements are counted.
      {R"(["title",5,"b"])", "invalid type: integer `5`, expected a string"},
      {R"(["heading",-3])", "invalid value: integer `-3`, expected usize"},
  };
  for (const Case& c : cases) EXPECT_EQ(block_refusal(c.input), c.sentence) << c.input;
}

// Only text is required. Leaving bold or italic out is accepted, but an explicit null or a number
// is not. A run has no tag, so its array form counts all elements, and four of them give length 4.
TEST(DocSpecReader, RunSentences) {
  const Case cases[] = {
      {R"({"bold":true})", "missing field `text`"},
      {R"({"text":"a","bold":null})", "invalid type: null, expected a boolean"},
      // bold sorts before text.
      {R"({"text":5,"bold":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","italic":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([])", "invalid length 0, expected struct RunSpec with 3 elements"},
      {R"(["a",true,false,true])", "invalid length 4, expected 3 elements in sequence"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["a",0])", "invalid type: integer `0`, expected a boolean"},
      {R"("a")", "invalid type: string \"a\", expected struct RunSpec"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct RunSpec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_refusal(std::string(R"({"type":"paragraph","runs":[)") + c.input + "]}"),
              c.sentence)
        << c.input;
  }
}

// Blocks are read one at a time from start to end, each one completely before the next. There is
// no earlier pass over the tags, so {"type":"x"} is reported only when the title before it is
// sound.
TEST(DocSpecReader, FirstFaultByReadingOrder) {
  // The second block's fault is never reached; the first block's field
  // fault outranks a later block's tag fault.
  EXPECT_EQ(refusal(R"({"filename":"a","blocks":[{"type":"title"},{"type":"x"}]})"),
            "missing field `text`");
  EXPECT_EQ(refusal(R"({"filename":"a","blocks":[{"type":"title","text":"t"},{"type":"x"}]})"),
            std::string("unknown variant `x") + kUnknown);
}

// Shows what the reader lets through as well. Levels are not limited to real heading depths, a
// table row may be longer than its header, a list style may be any string and unknown members are
// skipped. Code that consumes these blocks has to cope with such values.
TEST(DocSpecReader, ReadsEveryBlockKind) {
  EXPECT_EQ(one_block(R"({"type":"title","text":"T"})"), Block(doc::Title{"T"}));
  EXPECT_EQ(one_block(R"({"type":"subtitle","text":"S"})"), Block(doc::Subtitle{"S"}));
  EXPECT_EQ(one_block(R"({"type":"heading","level":0,"text":"H"})"), Block(doc::Heading{0, "H"}));
  EXPECT_EQ(one_block(R"({"type":"heading","level":99,"text":"H"})"), Block(doc::Heading{99, "H"}));
  // This is 2^64 - 1, the largest unsigned 64-bit value. It must arrive whole, without a detour
  // through a signed or floating point number.
  EXPECT_EQ(one_block(R"({"type":"heading","level":18446744073709551615,"text":"H"})"),
            Block(doc::Heading{18446744073709551615ull, "H"}));
  EXPECT_EQ(one_block(R"(["heading",2,"H"])"), Block(doc::Heading{2, "H"}));
  EXPECT_EQ(
      one_block(
          R"({"type":"paragraph","runs":[{"text":"a"},{"text":"b","bold":true,"italic":true}]})"),
      Block(doc::Paragraph{{{"a", false, false}, {"b", true, true}}}));
  // Runs in array form are text, bold, italic. What is left out at the end is false, so setting
  // only italic means writing the bold value too.
  EXPECT_EQ(one_block(R"({"type":"paragraph","runs":[["a"],["b",true],["c",false,true]]})"),
            Block(doc::Paragraph{{{"a", false, false}, {"b", true, false}, {"c", false, true}}}));
  EXPECT_EQ(one_block(R"({"type":"table","header":["a","b"],"rows":[["1","2"],["1","2","3"]]})"),
            Block(doc::Table{{"a", "b"}, {{"1", "2"}, {"1", "2", "3"}}}));
  EXPECT_EQ(one_block(R"({"type":"list","style":"roman","items":["x"]})"),
            Block(doc::List{"roman", {"x"}}));
  EXPECT_EQ(one_block(R"({"type":"page_break","note":{"deep":[1,2]}})"), Block(doc::PageBreak{}));
  EXPECT_EQ(one_block(R"(["page_break"])"), Block(doc::PageBreak{}));
  EXPECT_EQ(one_block(R"({"type":"signature_block","name":"N","title":"T","x":null})"),
            Block(doc::Signature{"N", "T"}));
  EXPECT_EQ(one_block(R"({"type":"title","text":"T","level":"ignored"})"), Block(doc::Title{"T"}));
}

// metadata and footer are carried as raw JSON of any kind, and a member that was not given comes
// back as null.
TEST(DocSpecReader, FreeValuesComeBackUnchanged) {
  auto plain = read_doc_spec(Json::parse(R"({"filename":"a.docx","blocks":[]})"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->filename, "a.docx");
  EXPECT_TRUE(plain->blocks.empty());
  EXPECT_TRUE(plain->metadata.is_null());
  EXPECT_TRUE(plain->footer.is_null());

  auto full = read_doc_spec(
      Json::parse(R"({"filename":"a.docx","blocks":[],"metadata":{"n":2.0},"footer":"f","z":1})"));
  ASSERT_TRUE(full.ok());
  // The pair of checks shows that the number kind survives: the metadata still holds 2.0, and
  // json_identical tells that from the integer 2.
  EXPECT_TRUE(json_identical(full->metadata, Json::parse(R"({"n":2.0})")));
  EXPECT_FALSE(json_identical(full->metadata, Json::parse(R"({"n":2})")));
  EXPECT_EQ(full->footer, "f");

  // Three elements are enough in the array form, since the footer at the end may be absent. The
  // null in second place is the metadata.
  auto positional = read_doc_spec(Json::parse(R"(["a.pdf",null,[]])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->filename, "a.pdf");
  // Array forms can be nested: the specification is positional and so is the title block inside
  // it.
  auto four = read_doc_spec(Json::parse(R"(["a.pdf",[1],[["title","T"]],{"x":1}])"));
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(four->metadata, Json::parse("[1]"));
  EXPECT_EQ(four->footer, Json::parse(R"({"x":1})"));
  ASSERT_EQ(four->blocks.size(), 1u);
}

TEST(DocSpecReader, FoundWordsKeepNumberKindsApart) {
  const std::pair<const char*, const char*> cases[] = {
      {"2", "integer `2`"},
      {"-2", "integer `-2`"},
      {"2.0", "floating point `2.0`"},
      {"1e1", "floating point `10.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.30000000000000004", "floating point `0.30000000000000004`"},
      {"1e300", "floating point `1e+300`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"\"a\\tb\\u0001\"", "string \"a\\tb\\u{1}\""},
      {"[]", "sequence"},
      {"{}", "map"},
      {"false", "boolean `false`"},
  };
  for (const auto& [text, words] : cases)
    EXPECT_EQ(json_found_words(Json::parse(text)), words) << text;
}

TEST(DocSpecReader, HostileShapesNeverThrow) {
  // Deep values in skipped members are never walked; odd numbers and
  // strings only ever reach the sentence builder.
  std::string deep(5000, '[');
  // 5000 arrays inside one another, closed again so that the text is valid JSON. Placed under
  // unknown members it tests skipping, and placed in blocks it meets the reader as a block whose
  // tag is an array.
  deep += std::string(5000, ']');
  const std::string inputs[] = {
      R"({"filename":"a","blocks":[],"extra":)" + deep + "}",
      R"({"filename":"a","blocks":[{"type":"page_break","x":)" + deep + "}]}",
      R"({"filename":"a","blocks":[)" + deep + "]}",
      R"({"filename":"a","blocks":[{"type":"heading","level":1e400,"text":"x"}]})",
  };
  // Only parsing stands inside the try, so an exception from the reader cannot be mistaken for the
  // parser's refusal. The value is declared before it to remain in scope for the read.
  for (const std::string& input : inputs) {
    Json value;
    try {
      value = Json::parse(input);
    } catch (const std::exception&) {
      continue;  // the parser's own limit; nothing reaches the reader
    }
    EXPECT_NO_THROW((void)read_doc_spec(value));
  }
  // Built in code, a string holding invalid UTF-8 still gets a sentence.
  Json bad = {{"filename", std::string("\xff\xfe")}, {"blocks", 3}};
  EXPECT_EQ(read_doc_spec(bad).error(), "invalid type: integer `3`, expected a sequence");
  Json negative = {{"filename", "a"},
                   {"blocks", {{{"type", "heading"}, {"level", -5}, {"text", "x"}}}}};
  EXPECT_EQ(read_doc_spec(negative).error(), "invalid value: integer `-5`, expected usize");
  Json positive = {{"filename", "a"},
                   {"blocks", {{{"type", "heading"}, {"level", 5}, {"text", "x"}}}}};
  // A 5 taken from a C++ int is stored as a signed integer, while parsing the text 5 gives an
  // unsigned one. The reader has to accept both as a level, so the sign decides and not the
  // storage kind.
  EXPECT_TRUE(read_doc_spec(positive).ok());
}

// The order of the shapes matters to the rest of the test, which picks them by index: 2 is the
// heading, 3 the paragraph, 4 the table, 5 the list, 6 the page break and 7 the signature block.
TEST(DocumentBlocksSchema, ShapesInOrderAndClosed) {
  const Json schema = document_blocks_schema();
  ASSERT_EQ(schema.size(), 1u);
  const Json& shapes = schema.at("anyOf");
  ASSERT_EQ(shapes.size(), 8u);
  const char* tags[] = {"title", "subtitle", "heading",    "paragraph",
                        "table", "list",     "page_break", "signature_block"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(shapes[i].at("properties").at("type"),
              Json::parse(std::string(R"({"type":"string","enum":[")") + tags[i] + "\"]}"));
    // Closed shapes are stricter than the reader, which skips members it does not know.
    EXPECT_EQ(shapes[i].at("additionalProperties"), false);
    EXPECT_EQ(shapes[i].at("type"), "object");
    EXPECT_EQ(shapes[i].at("required")[0], "type");
  }
  EXPECT_EQ(shapes[2].at("required"), Json::parse(R"(["type","level","text"])"));
  EXPECT_EQ(shapes[4].at("required"), Json::parse(R"(["type","header","rows"])"));
  EXPECT_EQ(shapes[5].at("required"), Json::parse(R"(["type","style","items"])"));
  EXPECT_EQ(shapes[7].at("required"), Json::parse(R"(["type","name","title"])"));
  // The schema offers three styles, whereas the reader takes any string, as the roman list above
  // shows.
  EXPECT_EQ(shapes[5].at("properties").at("style"),
            Json::parse(R"({"type":"string","enum":["bullet","number","numbered"]})"));
  // All three members of a run are required here, although the reader fills in false for a missing
  // bold or italic.
  EXPECT_EQ(
      shapes[3].at("properties").at("runs").at("items"),
      Json::parse(
          R"({"type":"object","additionalProperties":false,"required":["text","bold","italic"],
                            "properties":{"text":{"type":"string"},"bold":{"type":"boolean"},
                                          "italic":{"type":"boolean"}}})"));
  EXPECT_EQ(shapes[4].at("properties").at("rows"),
            Json::parse(R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})"));
  // Compared as text and not as a value, so the order of the keys is fixed along with their
  // contents.
  EXPECT_EQ(
      to_json_text(shapes[6]),
      R"({"additionalProperties":false,"properties":{"type":{"enum":["page_break"],"type":"string"}},)"
      R"("required":["type"],"type":"object"})");
  // Nothing the reader does not itself enforce is promised to the model.
  const std::string text = to_json_text(schema);
  for (const char* word :
       {"description", "minimum", "maximum", "minItems", "maxItems", "minLength", "maxLength"})
    EXPECT_EQ(text.find(word), std::string::npos) << word;
}

TEST(DocumentBlocksSchema, TheArgumentCheckAndTheReaderAgreeOnGoodBlocks) {
  const Json schema = document_blocks_schema();
  const char* good[] = {
      R"({"type":"title","text":"T"})",
      R"({"type":"heading","level":3,"text":"H"})",
      R"({"type":"paragraph","runs":[{"text":"a","bold":true,"italic":false}]})",
      R"({"type":"table","header":["a"],"rows":[["b"]]})",
      R"({"type":"list","style":"numbered","items":["x"]})",
      R"({"type":"page_break"})",
      R"({"type":"signature_block","name":"N","title":"T"})",
  };
  // Each block passes through both checks, so a change to the schema or the reader that breaks
  // their agreement shows up here. schema_walk reports no fault as nullopt.
  for (const char* block : good) {
    EXPECT_EQ(core::schema_walk(schema, Json::parse(block), "arguments.blocks[0]"), std::nullopt)
        << block;
    EXPECT_EQ(block_refusal(block), "(read)") << block;
  }
  // The schema refuses what the reader refuses for model input too.
  EXPECT_NE(
      core::schema_walk(schema, Json::parse(R"({"type":"list","style":"roman","items":[]})"), "b"),
      std::nullopt);
}

}  // namespace
}  // namespace qm::tools::doc_spec_test
