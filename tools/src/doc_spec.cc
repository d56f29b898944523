// Reading the block specification from a parsed JSON value. The sentences
// follow one grammar (missing field, invalid type, invalid value, invalid
// length, unknown variant) so the model sees the same words for the same
// fault wherever it sits. A parsed object cannot hold a key twice, so the
// "duplicate field" family never arises from a value.
#include "tools/doc_spec.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/quote.h"
#include "core/tool_arguments.h"
#include "tools/building_blocks_docx.h"

namespace qm::tools {
namespace {

using Failure = std::string;
// Either the value read or the finished sentence of the first fault. The readers below hand an
// error up unchanged, so a sentence names the fault but not the block or row it sits in.
template <class T>
using Read = Result<T, Failure>;

// The position of a name here is the tag number that read_tag returns, and both variant() and
// empty_block() are indexed by it: "list" is 5, variants[5] is the list shape and case 5 makes a
// doc::List. A new or moved name has to change in all three places, and in the list spelled out in
// read_tag's error.
constexpr std::array<std::string_view, 8> kTags = {
    "title", "subtitle", "heading", "paragraph", "table", "list", "page_break", "signature_block"};

Err<Failure> invalid_type(const Json& value, std::string_view expected) {
  return Err("invalid type: " + json_found_words(value) + ", expected " + std::string(expected));
}
Err<Failure> missing(std::string_view field) {
  return Err("missing field `" + std::string(field) + "`");
}
std::string elements(size_t k) { return std::to_string(k) + (k == 1 ? " element" : " elements"); }

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<bool> read_flag(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// A level may be stored as a signed or an unsigned integer. A negative one is the right type with
// a bad value, so -1 gives "invalid value: integer `-1`, expected usize", while 2.0 or "2" is an
// invalid type. There is no upper bound here: heading_text_style gives 0 and anything above 3 the
// smallest size.
Read<uint64_t> read_level(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) return Err("invalid value: integer `" + std::to_string(n) + "`, expected usize");
    return static_cast<uint64_t>(n);
  }
  return invalid_type(v, "usize");
}

Read<std::vector<std::string>> read_texts(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto text = read_text(item);
    if (!text) return Err(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Row lengths are compared neither with the header nor with each other; each row keeps the cells
// it came with.
Read<std::vector<std::vector<std::string>>> read_rows(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::vector<std::string>> out;
  out.reserve(v.size());
  for (const Json& row : v) {
    auto cells = read_texts(row);
    if (!cells) return Err(std::move(cells).error());
    out.push_back(std::move(*cells));
  }
  return out;
}

// A run comes as an object with named fields or as an array in the order text, bold, italic. The
// text is required in both forms; a flag that is left out keeps the value a new RunSpec starts
// with.
Read<RunSpec> read_run(const Json& v) {
  RunSpec run;
  if (v.is_object()) {
    // Presence is tracked apart from the value, because an empty string is a valid text and must
    // not be reported as missing.
    bool have_text = false;
    for (const auto& [key, value] : v.items()) {
      switch (run_spec_field(key)) {
        case RunSpecField::text: {
          auto text = read_text(value);
          if (!text) return Err(std::move(text).error());
          run.text = std::move(*text);
          have_text = true;
          break;
        }
        case RunSpecField::bold:
        case RunSpecField::italic: {
          auto flag = read_flag(value);
          if (!flag) return Err(std::move(flag).error());
          (run_spec_field(key) == RunSpecField::bold ? run.bold : run.italic) = *flag;
          break;
        }
        // The value of a skipped key is not looked at, so it may have any type.
        case RunSpecField::skipped:
          break;
      }
    }
    if (!have_text) return missing("text");
    return run;
  }
  if (v.is_array()) {
    // This has to come before v[0], which must not be read from an empty array.
    if (v.empty()) {
      return Err("invalid length 0, expected " +
                 std::string(doc_spec_type_description(DocSpecType::run_spec)) +
                 " with 3 elements");
    }
    auto text = read_text(v[0]);
    if (!text) return Err(std::move(text).error());
    run.text = std::move(*text);
    // Short arrays are accepted: ["a", true] sets bold and leaves italic alone. The bound of 3
    // keeps surplus elements from being read as flags.
    for (size_t i = 1; i < v.size() && i < 3; ++i) {
      auto flag = read_flag(v[i]);
      if (!flag) return Err(std::move(flag).error());
      (i == 1 ? run.bold : run.italic) = *flag;
    }
    // The length is tested after the elements are read, so a wrong type among the first three is
    // reported ahead of a surplus: ["a", 1, false, 0] complains about the integer 1, not about
    // length 4.
    if (v.size() > 3)
      return Err("invalid length " + std::to_string(v.size()) +
                 ", expected 3 elements in sequence");
    return run;
  }
  return invalid_type(v, doc_spec_type_description(DocSpecType::run_spec));
}

// An empty array is accepted; paragraph_lines still makes one empty line of it.
Read<std::vector<RunSpec>> read_runs(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<RunSpec> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto run = read_run(item);
    if (!run) return Err(std::move(run).error());
    out.push_back(std::move(*run));
  }
  return out;
}

// Gives the tag's position in kTags. The comparison is exact, so case and surrounding spaces
// count.
Read<size_t> read_tag(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  const auto& text = v.get_ref<const std::string&>();
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (text == kTags[i]) return i;
  }
  return Err("unknown variant `" + text +
             "`, expected one of `title`, `subtitle`, `heading`, `paragraph`, `table`, `list`, "
             "`page_break`, `signature_block`");
}

// The fields of one variant, in declaration order, with the reader that
// stores each into the block.
struct FieldRule {
  std::string_view name;
  // The bool is always true and carries nothing; the result exists for its error. The block passed
  // in must already hold the variant the rule belongs to, since the readers use std::get, which
  // throws std::bad_variant_access on any other.
  Read<bool> (*read)(const Json&, Block&);
};

// The template arguments choose the variant and its string member, so one body serves each plain
// text field and its address still fits FieldRule::read.
template <class B, std::string B::*member>
Read<bool> text_into(const Json& v, Block& block) {
  auto text = read_text(v);
  if (!text) return Err(std::move(text).error());
  std::get<B>(block).*member = std::move(*text);
  return true;
}
Read<bool> level_into(const Json& v, Block& block) {
  auto level = read_level(v);
  if (!level) return Err(std::move(level).error());
  std::get<doc::Heading>(block).level = *level;
  return true;
}
Read<bool> runs_into(const Json& v, Block& block) {
  auto runs = read_runs(v);
  if (!runs) return Err(std::move(runs).error());
  std::get<doc::Paragraph>(block).runs = std::move(*runs);
  return true;
}
template <class B, std::vector<std::string> B::*member>
Read<bool> texts_into(const Json& v, Block& block) {
  auto texts = read_texts(v);
  if (!texts) return Err(std::move(texts).error());
  std::get<B>(block).*member = std::move(*texts);
  return true;
}
Read<bool> rows_into(const Json& v, Block& block) {
  auto rows = read_rows(v);
  if (!rows) return Err(std::move(rows).error());
  std::get<doc::Table>(block).rows = std::move(*rows);
  return true;
}

struct Variant {
  DocSpecType type;  // for the positional sentences; unused by page_break
  // The order matters twice: it is the order of elements in the positional form, and it decides
  // which absent field is named first in the object form.
  std::vector<FieldRule> fields;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The index is not checked; `tag` must come from read_tag, which keeps it below 8.
const Variant& variant(size_t tag) {
  static const std::array<Variant, 8> variants = {
      Variant{DocSpecType::title, {{"text", text_into<doc::Title, &doc::Title::text>}}},
      Variant{DocSpecType::subtitle, {{"text", text_into<doc::Subtitle, &doc::Subtitle::text>}}},
      Variant{DocSpecType::heading,
              {{"level", level_into}, {"text", text_into<doc::Heading, &doc::Heading::text>}}},
      Variant{DocSpecType::paragraph, {{"runs", runs_into}}},
      Variant{DocSpecType::table,
              {{"header", texts_into<doc::Table, &doc::Table::header>}, {"rows", rows_into}}},
      Variant{DocSpecType::list,
              {{"style", text_into<doc::List, &doc::List::style>},
               {"items", texts_into<doc::List, &doc::List::items>}}},
      Variant{DocSpecType::doc_spec, {}},
      Variant{DocSpecType::signature,
              {{"name", text_into<doc::Signature, &doc::Signature::name>},
               {"title", text_into<doc::Signature, &doc::Signature::title>}}},
  };
  return variants[tag];
}

// Makes the block hold the alternative that the readers of variant(tag) will store into. The
// default stands for tag 7, the signature block.
Block empty_block(size_t tag) {
  switch (tag) {
    case 0:
      return doc::Title{};
    case 1:
      return doc::Subtitle{};
    case 2:
      return doc::Heading{};
    case 3:
      return doc::Paragraph{};
    case 4:
      return doc::Table{};
    case 5:
      return doc::List{};
    case 6:
      return doc::PageBreak{};
    default:
      return doc::Signature{};
  }
}

// Two passes are needed because "type" can come after the fields it gives meaning to.
Read<Block> read_block_fields(const Json& v) {
  // First pass: the tag; everything else waits for it.
  const Json* tag_value = nullptr;
  for (const auto& [key, value] : v.items()) {
    // Points into `v`, which outlives this call, so nothing is copied.
    if (key == "type") tag_value = &value;
  }
  if (!tag_value) return missing("type");
  auto tag = read_tag(*tag_value);
  if (!tag) return Err(std::move(tag).error());

  // Second pass: the variant's fields in key order, then the first absent one.
  const Variant& shape = variant(*tag);
  Block block = empty_block(*tag);
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : v.items()) {
    if (key == "type") continue;
    // A key that matches no field falls through this loop and is ignored, whatever its value.
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (key != shape.fields[i].name) continue;
      // Present fields are read before absent ones are looked for, so a heading with "level": "x"
      // and no text is reported for the level's type, not for the missing text.
      auto stored = shape.fields[i].read(value, block);
      if (!stored) return Err(std::move(stored).error());
      seen[i] = true;
    }
  }
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i]) return missing(shape.fields[i].name);
  }
  return block;
}

// The tag is element 0 and field i is element i + 1, as in ["heading", 2, "Intro"].
Read<Block> read_block_positional(const Json& v) {
  if (v.empty()) return missing("type");
  auto tag = read_tag(v[0]);
  if (!tag) return Err(std::move(tag).error());
  const Variant& shape = variant(*tag);
  Block block = empty_block(*tag);
  const size_t k = shape.fields.size();
  for (size_t i = 0; i < k; ++i) {
    // Lengths in these sentences leave out the tag: ["heading", 2] stops at i = 1 and reports
    // "invalid length 1", with 2 elements expected.
    if (i + 1 >= v.size()) {
      return Err("invalid length " + std::to_string(i) + ", expected " +
                 std::string(doc_spec_type_description(shape.type)) + " with " + elements(k));
    }
    auto stored = shape.fields[i].read(v[i + 1], block);
    if (!stored) return Err(std::move(stored).error());
  }
  // Cannot wrap below zero, as an empty array has returned above. For a page break k is 0, so
  // ["page_break", 0] gives "invalid length 1, expected 0 elements in sequence".
  const size_t after_tag = v.size() - 1;
  if (after_tag > k) {
    return Err("invalid length " + std::to_string(after_tag) + ", expected " + elements(k) +
               " in sequence");
  }
  return block;
}

Read<Block> read_block(const Json& v) {
  if (v.is_object()) return read_block_fields(v);
  if (v.is_array()) return read_block_positional(v);
  return invalid_type(v, "internally tagged enum Block");
}

Read<std::vector<Block>> read_blocks(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Block> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto block = read_block(item);
    if (!block) return Err(std::move(block).error());
    out.push_back(std::move(*block));
  }
  return out;
}

// Unknown keys are ignored, and footer and metadata are kept as raw JSON without any check. A
// fault inside a present field is found in the loop and so comes before a missing one; when both
// required fields are absent, filename is named.
Read<DocSpec> read_fields(const Json& v) {
  DocSpec spec;
  bool have_filename = false;
  bool have_blocks = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "blocks") {
      auto blocks = read_blocks(value);
      if (!blocks) return Err(std::move(blocks).error());
      spec.blocks = std::move(*blocks);
      have_blocks = true;
    } else if (key == "filename") {
      auto name = read_text(value);
      if (!name) return Err(std::move(name).error());
      spec.filename = std::move(*name);
      have_filename = true;
    } else if (key == "footer") {
      spec.footer = value;
    } else if (key == "metadata") {
      spec.metadata = value;
    }
  }
  if (!have_filename) return missing("filename");
  if (!have_blocks) return missing("blocks");
  return spec;
}

// The order is filename, metadata, blocks, footer, unlike the object form, where position means
// nothing.
Read<DocSpec> read_positional(const Json& v) {
  const std::string record =
      std::string(doc_spec_type_description(DocSpecType::doc_spec)) + " with 4 elements";
  if (v.empty()) return Err("invalid length 0, expected " + record);
  DocSpec spec;
  auto name = read_text(v[0]);
  if (!name) return Err(std::move(name).error());
  spec.filename = std::move(*name);
  if (v.size() > 1) spec.metadata = v[1];
  if (v.size() < 3) return Err("invalid length 2, expected " + record);
  auto blocks = read_blocks(v[2]);
  if (!blocks) return Err(std::move(blocks).error());
  spec.blocks = std::move(*blocks);
  // The footer may be left out, so three elements make a complete specification.
  if (v.size() > 3) spec.footer = v[3];
  if (v.size() > 4)
    return Err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  return spec;
}

// An enum with a single entry pins "type" to one tag, which is what tells the shapes under anyOf
// apart.
Json tag_schema(std::string_view tag) {
  return Json{{"type", "string"}, {"enum", Json::array({tag})}};
}

}  // namespace

std::string json_found_words(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    // Kept apart from the signed case because an unsigned value above the int64_t maximum would
    // come out negative if read as int64_t.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      // Shortest digits that read back as the same double, always marked
      // as a float (2.0 rather than 2) so it never reads as an integer.
      std::array<char, 64> buf{};
      const auto [end, ec] =
          std::to_chars(buf.data(), buf.data() + buf.size(), value.get<double>());
      std::string text = ec == std::errc{} ? std::string(buf.data(), end) : std::string("NaN");
      // An exponent or the letters of "NaN" already rule out an integer, so 1e+20 stays as it is
      // while 2 becomes 2.0.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    // Arrays and objects are named by kind alone, so a message does not grow with their contents.
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "sequence";  // binary values never come from JSON text
  }
}

// Narrower than what read_doc_spec accepts: it describes the object forms and not the arrays, and
// asks for bold and italic on each run although read_run can do without them. A tag or field
// changed here needs the same change in kTags and variant(), as nothing ties them together.
Json document_blocks_schema() {
  const Json text = {{"type", "string"}};
  const Json texts = {{"type", "array"}, {"items", text}};
  const Json run = core::object_schema(
      {{"text", text}, {"bold", {{"type", "boolean"}}}, {"italic", {{"type", "boolean"}}}},
      {"text", "bold", "italic"});
  Json shapes = Json::array();
  shapes.push_back(
      core::object_schema({{"type", tag_schema("title")}, {"text", text}}, {"type", "text"}));
  shapes.push_back(
      core::object_schema({{"type", tag_schema("subtitle")}, {"text", text}}, {"type", "text"}));
  shapes.push_back(core::object_schema(
      {{"type", tag_schema("heading")}, {"level", {{"type", "integer"}}}, {"text", text}},
      {"type", "level", "text"}));
  shapes.push_back(core::object_schema(
      {{"type", tag_schema("paragraph")}, {"runs", {{"type", "array"}, {"items", run}}}},
      {"type", "runs"}));
  shapes.push_back(core::object_schema({{"type", tag_schema("table")},
                                        {"header", texts},
                                        {"rows", {{"type", "array"}, {"items", texts}}}},
                                       {"type", "header", "rows"}));
  // The style is limited to three words here, but the reader takes any string; draw_list numbers
  // the items for "number" and "numbered" and puts a dash before them for anything else.
  shapes.push_back(core::object_schema(
      {{"type", tag_schema("list")},
       {"style", {{"type", "string"}, {"enum", Json::array({"bullet", "number", "numbered"})}}},
       {"items", texts}},
      {"type", "style", "items"}));
  shapes.push_back(core::object_schema({{"type", tag_schema("page_break")}}, {"type"}));
  shapes.push_back(core::object_schema(
      {{"type", tag_schema("signature_block")}, {"name", text}, {"title", text}},
      {"type", "name", "title"}));
  return Json{{"anyOf", std::move(shapes)}};
}

// The first fault ends the reading, so the caller gets a whole specification or one sentence,
// never a partly filled result.
Result<DocSpec, std::string> read_doc_spec(const Json& input) {
  if (input.is_object()) return read_fields(input);
  if (input.is_array()) return read_positional(input);
  return invalid_type(input, doc_spec_type_description(DocSpecType::doc_spec));
}

}  // namespace qm::tools
