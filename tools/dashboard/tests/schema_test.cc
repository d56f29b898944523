// The schema language and the data check: every refusal sentence, the
// order in which problems are reported, and the inputs a model or a copied
// folder may hand us (oversized, deep, duplicated, broken text).
#include "tools/dashboard/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::tools::dashboard::schema_test {
namespace {

// A schema text with the given top-level field map.
std::string schema_with(const std::string& fields) {
  // The fields are pasted in as raw text, not parsed, so a case can also pass a list, a repeated
  // name or broken JSON.
  return R"({"type": "object", "properties": )" + fields + "}";
}

// Gives the refusal sentence, or "(accepted)" for a schema that passes, so one string comparison
// covers both outcomes.
std::string schema_error(const std::string& text) {
  auto parsed = parse_dashboard_schema(text);
  return parsed.ok() ? std::string("(accepted)") : parsed.error().message;
}

// A field spec with its type and a description, the two things each field needs. Further keys come
// in more, which must begin with its own comma: field("integer", R"(, "unit": "AUD")") gives
// {"type": "integer", "description": "d", "unit": "AUD"}.
std::string field(const std::string& type, const std::string& more = "") {
  return R"({"type": ")" + type + R"(", "description": "d")" + more + "}";
}

// Nested object fields, `levels` field maps in all, the innermost holding x.
std::string nested_maps(int levels) {
  // The innermost map is already level one, so the loop starts at 1 and wraps levels - 1 times.
  // With 3 levels the number is at o.o.x.
  std::string inner = R"({"x": )" + field("number") + "}";
  for (int i = 1; i < levels; ++i) {
    inner = R"({"o": {"type": "object", "description": "d", "properties": )" + inner + "}}";
  }
  return inner;
}

// Fields f0, f1 and so on, in one map. They are booleans because that type needs no keys beyond
// those field() writes, so the count is the one thing under test.
std::string many_fields(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += "\"f" + std::to_string(i) + "\": " + field("boolean");
  }
  return out + "}";
}

// A JSON list of distinct values: enum_of(3) is ["v0","v1","v2"].
std::string enum_of(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return out + "]";
}

// Sentences are compared whole, so a change of wording in the parser has to be made here too.
// Paths in them use dots for objects and [] for the rows of a list, as in o.b and r[].x, and "the
// top" stands for the schema itself.
TEST(DashboardSchema, SchemaRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string ok = "(accepted)";
  const Case cases[] = {
      {"[]", "schema.json must be a JSON object"},
      {R"({"properties": {}})", R"(schema.json must have "type": "object" at the top)"},
      {R"({"type": "array", "properties": {}})",
       R"(schema.json must have "type": "object" at the top)"},
      {R"({"type": "object", "version": 1, "properties": {"a": )" + field("date") + "}}",
       R"(schema.json: unknown key "version" at the top)"},
      {R"({"type": "object", "title": 3, "description": [], "$schema": null, "properties": {"a": )" +
           field("date") + "}}",
       ok},
      {schema_with("{}"), "schema.json: the top has no fields"},
      {R"({"type": "object"})", R"(schema.json: the top needs "properties", an object of fields)"},
      {schema_with("[]"), R"(schema.json: the top needs "properties", an object of fields)"},
      {schema_with(R"({"_note": )" + field("date") + "}"), ok},
      {schema_with(R"({"2nd": )" + field("date") + "}"),
       R"(schema.json: field name "2nd" must be letters, digits and underscores, starting with a letter)"},
      {schema_with(R"({"total-sales": )" + field("date") + "}"),
       R"(schema.json: field name "total-sales" must be letters, digits and underscores, starting with a letter)"},
      {schema_with("{\"" + std::string(65, 'a') + "\": " + field("date") + "}"),
       "schema.json: field name \"" + std::string(65, 'a') +
           "\" must be letters, digits and underscores, starting with a letter"},
      {schema_with("{\"" + std::string(64, 'a') + "\": " + field("date") + "}"), ok},
      {schema_with(many_fields(200)), ok},
      {schema_with(many_fields(201)), "schema.json: the top has more than 200 fields"},
      {schema_with(nested_maps(6)), ok},
      {schema_with(nested_maps(7)), "schema.json: o.o.o.o.o.o is nested more than 6 levels deep"},
      {schema_with(R"({"a": 1})"), "schema.json: a must be an object"},
      {schema_with(R"({"a": {"description": "d"}})"), R"(schema.json: a needs a "type")"},
      {schema_with(R"({"a": {"type": 1, "description": "d"}})"),
       R"(schema.json: a needs a "type")"},
      {schema_with(R"({"a": {"type": "date"}})"),
       R"(schema.json: a needs a "description" saying what it holds)"},
      {schema_with(R"({"a": {"type": "date", "description": " \u3000\n"}})"),
       R"(schema.json: a needs a "description" saying what it holds)"},
      {schema_with(R"({"a": )" + field("date", R"(, "nullable": 1)") + "}"),
       "schema.json: a.nullable must be true or false"},
      {schema_with(R"({"a": )" + field("date", R"(, "nullable": true)") + "}"), ok},
      {schema_with(R"({"a": )" + field("money") + "}"),
       R"(schema.json: a has type "money"; use number, integer, boolean, date, string, enum, object or array)"},
      {schema_with(R"({"a": )" + field("integer", R"(, "maxLength": 3)") + "}"),
       R"(schema.json: a has "maxLength", which a integer field doesn't take)"},
      {schema_with(R"({"a": )" + field("number", R"(, "unit": 3)") + "}"),
       R"(schema.json: a.unit must be text, for example "AUD")"},
      {schema_with(R"({"a": )" + field("integer", R"(, "unit": "AUD")") + "}"), ok},
      {schema_with(R"({"a": )" + field("string") + "}"),
       R"(schema.json: a needs "maxLength", a whole number from 1 to 100000)"},
      {schema_with(R"({"a": )" + field("string", R"(, "maxLength": 100000)") + "}"), ok},
      {schema_with(R"({"a": )" + field("enum", R"(, "enum": )" + enum_of(500)) + "}"), ok},
      {schema_with(R"({"a": )" + field("enum", R"(, "enum": )" + enum_of(501)) + "}"),
       R"(schema.json: a needs "enum", a list of 1 to 500 allowed values)"},
      {schema_with(R"({"a": )" + field("enum", R"(, "enum": [])") + "}"),
       R"(schema.json: a needs "enum", a list of 1 to 500 allowed values)"},
      {schema_with(R"({"a": )" + field("enum", R"(, "enum": ["x", 1])") + "}"),
       "schema.json: a.enum values must be text"},
      {schema_with(R"({"o": {"type": "object", "description": "d"}})"),
       R"(schema.json: o needs "properties", an object of fields)"},
      {schema_with(R"({"o": {"type": "object", "description": "d", "properties": {"b": 1}}})"),
       "schema.json: o.b must be an object"},
      {schema_with(R"({"r": )" + field("array", R"(, "items": {"type": "object"})") + "}"),
       R"(schema.json: r needs "maxItems", a whole number from 1 to 100000)"},
      {schema_with(R"({"r": )" + field("array", R"(, "maxItems": 3)") + "}"),
       R"(schema.json: r needs "items")"},
      {schema_with(R"({"r": )" + field("array", R"(, "maxItems": 3, "items": {"type": "string"})") +
                   "}"),
       R"(schema.json: r must be an array of objects ("items": {"type": "object", "properties": {…}}); wrap single values in an object)"},
      {schema_with(R"({"r": )" + field("array", R"(, "maxItems": 3, "items": {})") + "}"),
       R"(schema.json: r must be an array of objects ("items": {"type": "object", "properties": {…}}); wrap single values in an object)"},
      {schema_with(
           R"({"r": )" +
           field("array",
                 R"(, "maxItems": 3, "items": {"type": "object", "extra": 1, "properties": {}})") +
           "}"),
       R"(schema.json: r.items has "extra", which it doesn't take)"},
      {schema_with(
           R"({"r": )" +
           field("array",
                 R"(, "maxItems": 3, "items": {"type": "object", "properties": {"x": 2}})") +
           "}"),
       "schema.json: r[].x must be an object"},
      {schema_with(
           R"({"r": )" +
           field(
               "array",
               R"(, "maxItems": 3, "items": {"type": "object", "description": "row", "properties": {"x": )" +
                   field("number") + "}}") +
           "}"),
       ok},
      // Two rules broken by one field: the first in test order; two fields
      // wrong: the one whose name sorts first.
      {schema_with(R"({"a": {"type": "money"}})"),
       R"(schema.json: a needs a "description" saying what it holds)"},
      {schema_with(R"({"b": 1, "a": {"type": "date"}})"),
       R"(schema.json: a needs a "description" saying what it holds)"},
  };
  // The text is added to a failure to identify the row, cut to 200 characters since some schemas
  // hold hundreds of fields.
  for (const auto& c : cases) EXPECT_EQ(schema_error(c.text), c.expected) << c.text.substr(0, 200);
}

TEST(DashboardSchema, CountLimits) {
  // The value is JSON text and not a number, so 10, 10.0, 1e3 and "10" reach the parser exactly as
  // written.
  struct Case {
    std::string value;
    bool accepted;
  };
  // Whole numbers from 1 to 100000 pass, both ends included. 10.0 and 1e3 are refused although
  // their values are whole: the count must be written as a plain integer.
  const Case cases[] = {{"1", true},    {"10", true},    {"100000", true}, {"100001", false},
                        {"0", false},   {"10.0", false}, {"-10", false},   {"\"10\"", false},
                        {"1e3", false}, {"null", false}};
  for (const auto& c : cases) {
    // The same value serves as maxLength of one field and maxItems of another, so an accepted
    // value has passed under both keys.
    const std::string text =
        schema_with(R"({"s": )" + field("string", ", \"maxLength\": " + c.value) + R"(, "r": )" +
                    field("array", ", \"maxItems\": " + c.value +
                                       R"(, "items": {"type": "object", "properties": {"x": )" +
                                       field("date") + "}}") +
                    "}");
    EXPECT_EQ(parse_dashboard_schema(text).ok(), c.accepted) << c.value;
  }
}

TEST(DashboardSchema, HostileSchemaTexts) {
  const std::string fine = schema_with(R"({"a": )" + field("date") + "}");
  // Exactly 64 KB is read, one byte more is not.
  std::string padded = fine;
  // Fills up with spaces, which JSON allows after the value, so the text stays valid and its size
  // alone decides. At the limit it is accepted; the byte added next tips it over.
  padded.resize(kSchemaMaxBytes, ' ');
  EXPECT_EQ(schema_error(padded), "(accepted)");
  padded.push_back(' ');
  EXPECT_EQ(schema_error(padded), "schema.json exceeds 64 KB");

  // The brackets balance, so the grammar alone would allow this text. It must be refused for its
  // depth, as an ordinary error and without exhausting the stack.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // Repeated keys are refused at the top, inside a field and between fields, where a lenient
  // parser would quietly keep one. The byte \xff can't occur in UTF-8. Length 20 keeps two zero
  // bytes after the 18 characters of the object, so the reader must look past the closing brace.
  // Keep the order: a check below picks entry 4 by its index.
  const std::string not_json[] = {
      "",
      "{",
      deep,
      R"({"type": "object", "type": "object", "properties": {}})",
      schema_with(R"({"a": {"type": "date", "type": "date", "description": "d"}})"),
      schema_with(R"({"a": )" + field("date") + R"(, "a": )" + field("date") + "}"),
      std::string("{\"type\": \"obj\xff\"}"),
      std::string("{\"type\": \"object\"}\0", 20),
      fine + " x",
  };
  for (const auto& text : not_json) {
    auto parsed = parse_dashboard_schema(text);
    // Stops here on failure, because the next lines read the error, which an accepted schema
    // doesn't have.
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 80);
    EXPECT_EQ(parsed.error().message, "schema.json isn't valid JSON") << text.substr(0, 80);
    // The message is the same for all these texts; what the parser found goes into cause.
    EXPECT_FALSE(parsed.error().cause.empty());
  }
  // Entry 4 is the one with "type" twice inside field a. The cause names the repeated key, which
  // the general message leaves out.
  EXPECT_EQ(parse_dashboard_schema(not_json[4]).error().cause, "duplicate field `type`");
  // Wrong JSON types in each member of a field spec.
  for (const char* spec :
       {R"({"type": [], "description": "d"})", R"({"type": "date", "description": 7})",
        R"({"type": "date", "description": "d", "nullable": "yes"})",
        R"({"type": "string", "description": "d", "maxLength": {}})",
        R"({"type": "enum", "description": "d", "enum": "a"})",
        R"({"type": "object", "description": "d", "properties": []})",
        R"({"type": "array", "description": "d", "maxItems": 1, "items": []})"}) {
    // Checks that a wrong JSON type is refused and not which sentence says so. The specs put a
    // list, number, text or object where each key expects something else.
    EXPECT_NE(schema_error(schema_with(std::string(R"({"a": )") + spec + "}")), "(accepted)")
        << spec;
  }
}

// One field of each of the eight types, so each rule of the data check has a member to break. The
// small limits keep the cases short: 5 characters for name, 3 items for rows. total is the one
// nullable field.
const char* const kSchema = R"({
  "type": "object",
  "properties": {
    "region": {"type": "enum", "description": "d", "enum": ["north", "south"]},
    "count": {"type": "integer", "description": "d"},
    "total": {"type": "number", "description": "d", "nullable": true},
    "open": {"type": "boolean", "description": "d"},
    "day": {"type": "date", "description": "d"},
    "name": {"type": "string", "description": "d", "maxLength": 5},
    "totals": {"type": "object", "description": "d", "properties": {
      "revenue": {"type": "number", "description": "d"}}},
    "rows": {"type": "array", "description": "d", "maxItems": 3, "items": {"type": "object",
      "properties": {"amount": {"type": "number", "description": "d"}}}}
  }
})";

// Data that matches kSchema, changed one member at a time by the tests so that a finding comes
// from that change. It already holds two edge cases: total is null, which nullable allows, and
// "héllo" is 5 characters but 6 bytes, so it fits a maxLength of 5 because characters are counted.
Json good_data() {
  return Json::parse(R"({"region": "north", "count": 1, "total": null, "open": true,
    "day": "2026-03-01", "name": "héllo", "totals": {"revenue": 2.5},
    "rows": [{"amount": 1}, {"amount": 2}]})");
}

// Reads the schema, then checks the data against it. A refused schema is reported with "schema: "
// in front, so a mistake in a test's own schema can't pass for a finding about the data.
std::string data_error(const Json& data, const char* schema_text = kSchema) {
  auto schema = parse_dashboard_schema(schema_text);
  if (!schema.ok()) return "schema: " + schema.error().message;
  auto checked = check_data_against_schema(*schema, data);
  return checked.ok() ? std::string("(accepted)") : checked.error().message;
}

TEST(DashboardSchema, DataFindings) {
  const std::string prefix = "data doesn't match schema.json: ";
  struct Case {
    const char* member;
    Json value;
    std::string finding;  // empty: accepted
  };
  // Text of up to 40 characters is quoted in a finding. One more, in the forty + "x" case, and the
  // finding says "got text" with no quote, which keeps long values out of the message.
  const std::string forty(40, 'x');
  const std::string date_wanted =
      "expected a date (YYYY-MM-DD, YYYY-MM, or an ISO 8601 date and time), got ";
  const Case cases[] = {
      {"region", "west", R"(region: expected one of north, south, got the text "west")"},
      {"region", 1, "region: expected one of north, south, got the number 1"},
      {"count", 1, ""},
      {"count", 1.0, ""},
      {"count", 12.0, ""},
      {"count", -3, ""},
      {"count", 3.5, "count: expected a whole number, got the number 3.5"},
      {"count", "1", R"(count: expected a whole number, got the text "1")"},
      {"count", nullptr, "count: is null, but the field isn't nullable"},
      {"total", 1.0, ""},
      {"total", true, "total: expected a number, got true"},
      {"total", Json::array(), "total: expected a number, got a list"},
      {"total", forty, "total: expected a number, got the text \"" + forty + "\""},
      {"total", forty + "x", "total: expected a number, got text"},
      {"total", "a\"b\\c\td\re\nf" + std::string(1, '\0') + "\x01",
       R"(total: expected a number, got the text "a\"b\\c\td\re\nf\0\u{1}")"},
      {"open", 0, "open: expected true or false, got the number 0"},
      {"day", "2026-3-1", ""},
      {"day", "2026-03", ""},
      {"day", "2026-03-01T09:30:00Z", ""},
      {"day", "2026-03-01T09:30:00.5+05:30", ""},
      {"day", "2026-03-01T09:30:00", ""},
      {"day", "2026-03-01T09:30", ""},
      {"day", "2024-02-29", ""},
      {"day", "2026-02-30", "day: " + date_wanted + "the text \"2026-02-30\""},
      {"day", "2025-02-29", "day: " + date_wanted + "the text \"2025-02-29\""},
      {"day", "01/03/2026", "day: " + date_wanted + "the text \"01/03/2026\""},
      {"day", "2026-03-01 09:30", "day: " + date_wanted + "the text \"2026-03-01 09:30\""},
      {"day", 20260301, "day: " + date_wanted + "the number 20260301"},
      {"name", "hello!", "name: is 6 characters, over its maxLength of 5"},
      {"name", 5, "name: expected text, got the number 5"},
      {"totals", Json::array(), "totals: expected an object, got a list"},
      {"totals", Json::object(), "totals.revenue: missing"},
      {"rows", Json::parse(R"([{"amount": 1}, {"amount": 1}, {"amount": 1}, {"amount": 1}])"),
       "rows: has 4 items, over its maxItems of 3; aggregate further"},
      {"rows", Json::parse(R"([{"amount": 1}, 7, {}])"),
       "rows[1]: expected an object, got the number 7; rows[2].amount: missing"},
      {"rows", Json::parse(R"([{"amount": 1, "extra": 2}])"),
       "rows[0].extra: not in schema.json; add it to the schema or leave it out"},
      {"rows", Json::object(), "rows: expected a list, got an object"},
  };
  // The unchanged data must pass first, or the cases below would show findings that aren't theirs.
  EXPECT_EQ(data_error(good_data()), "(accepted)");
  for (const auto& c : cases) {
    // Starts each case from a fresh copy, so the member changed by the last case is valid again.
    Json data = good_data();
    data[c.member] = c.value;
    EXPECT_EQ(data_error(data), c.finding.empty() ? "(accepted)" : prefix + c.finding)
        << c.member << " " << c.value.dump();
  }
  // The value at the very top has no field name, so the finding calls it "the data".
  EXPECT_EQ(data_error(Json::array()), prefix + "the data: expected an object, got a list");
  Json missing = good_data();
  missing.erase("total");  // nullable, yet it must be present
  EXPECT_EQ(data_error(missing), prefix + "total: missing");
  // Declared fields first (depth first), then undeclared keys, each in key order.
  Json mixed = good_data();
  // zz goes in before aa, yet aa is reported first: the order follows the sorted keys, not the
  // order in which they were added. The findings for region and totals.revenue come ahead of both
  // because those fields are declared.
  mixed["zz"] = 1;
  mixed["aa"] = 1;
  mixed["region"] = "west";
  mixed["totals"] = Json::object();
  EXPECT_EQ(
      data_error(mixed),
      prefix +
          R"(region: expected one of north, south, got the text "west"; totals.revenue: missing; )"
          "aa: not in schema.json; add it to the schema or leave it out; "
          "zz: not in schema.json; add it to the schema or leave it out");
}

TEST(DashboardSchema, FindingLimit) {
  const std::string undeclared = "not in schema.json; add it to the schema or leave it out";
  // Adds count undeclared keys to data that is otherwise valid, so count is also the number of
  // findings. Numbering from 100 keeps the names at the same length, x100, x101 and so on, so that
  // sorted order is also counting order.
  const auto with_extra = [](int count) {
    Json data = good_data();
    for (int i = 0; i < count; ++i) data["x" + std::to_string(100 + i)] = i;
    return data;
  };
  // Counts matches that don't overlap: after each one the search goes on behind it.
  const auto count_of = [](const std::string& message, const std::string& part) {
    size_t count = 0, at = 0;
    while ((at = message.find(part, at)) != std::string::npos) ++count, at += part.size();
    return count;
  };
  const std::string twenty_five = data_error(with_extra(25));
  // The mark "; …" is five bytes, two for the semicolon and space and three for the ellipsis in
  // UTF-8, hence the 5.
  EXPECT_EQ(twenty_five.substr(twenty_five.size() - 5), "; …");
  // 25 problems, 20 reported: the limit cuts the list, and the mark takes the place of the rest.
  EXPECT_EQ(count_of(twenty_five, undeclared), 20u);
  const std::string twenty = data_error(with_extra(20));
  // Exactly twenty problems get the mark too, though none is left out. It tells the reader that
  // the limit was reached, not that more is certain to follow.
  EXPECT_EQ(twenty.substr(twenty.size() - 5), "; …");
  const std::string nineteen = data_error(with_extra(19));
  // One below the limit, the message ends with the last finding itself and has no mark anywhere.
  EXPECT_EQ(nineteen.substr(nineteen.size() - undeclared.size()), undeclared);
  EXPECT_EQ(count_of(nineteen, undeclared), 19u);
  EXPECT_EQ(count_of(nineteen, "…"), 0u);
  // A list's elements stop being tested once twenty findings are in.
  Json rows_schema_data = Json::object();
  // The high maxItems lets 50000 rows through the length check, so the rows themselves are
  // examined. Under kSchema's limit of 3 the length would be a finding too.
  const char* const wide = R"({"type": "object", "properties": {"rows": {"type": "array",
    "description": "d", "maxItems": 100000, "items": {"type": "object",
    "properties": {"a": {"type": "number", "description": "d"}}}}}})";
  rows_schema_data["rows"] = Json::array();
  // Each row is empty and so lacks the field a: 50000 possible findings, of which the message may
  // hold 20.
  for (int i = 0; i < 50000; ++i) rows_schema_data["rows"].push_back(Json::object());
  const std::string rows = data_error(rows_schema_data, wide);
  EXPECT_EQ(count_of(rows, ": missing"), 20u);
  // Rows count from zero, so rows[19] is the twentieth finding, and the mark follows it directly.
  EXPECT_NE(rows.find("rows[19].a: missing; …"), std::string::npos);
}

TEST(DashboardSchema, EnumListsTenValues) {
  // Twelve allowed values, v0 to v11, two more than a finding lists.
  const std::string text =
      schema_with(R"({"e": )" + field("enum", R"(, "enum": )" + enum_of(12)) + "}");
  // The list stops at v9 and nothing in the sentence says that more values are allowed.
  EXPECT_EQ(data_error(Json{{"e", "zz"}}, text.c_str()),
            "data doesn't match schema.json: e: expected one of v0, v1, v2, v3, v4, v5, v6, v7, "
            "v8, v9, got the text \"zz\"");
  // v11 isn't among the ten listed but is accepted: the limit shortens the message, not the check.
  EXPECT_EQ(data_error(Json{{"e", "v11"}}, text.c_str()), "(accepted)");
}

TEST(DashboardSchema, DataThatIsHostile) {
  // Markup inside text and invisible characters are data like any other.
  Json data = good_data();
  // Markup comes back in the message as it was sent, so code that shows the message on a page has
  // to escape it there.
  data["region"] = "</script><!--";
  EXPECT_EQ(data_error(data),
            "data doesn't match schema.json: region: expected one of north, south, got the text "
            "\"</script><!--\"");
  data["region"] = "nor\u200bth";
  EXPECT_EQ(data_error(data),
            "data doesn't match schema.json: region: expected one of north, south, got the text "
            "\"nor\\u{200b}th\"");
  // A schema document that never passed the reader is still only walked as
  // far as it goes.
  EXPECT_TRUE(check_data_against_schema(Json(3), Json::object()).ok());
  // With no "properties" in the schema no field is declared, so a key in the data is refused.
  EXPECT_FALSE(check_data_against_schema(Json::object(), Json{{"a", 1}}).ok());
  // A field of an unknown type puts no condition on its value, so the data passes.
  // parse_dashboard_schema refuses such types, as the "money" case shows, so a schema has to go
  // through it before this check means much.
  EXPECT_TRUE(
      check_data_against_schema(Json{{"properties", {{"a", {{"type", "odd"}}}}}}, Json{{"a", 1}})
          .ok());
}

}  // namespace
}  // namespace qm::tools::dashboard::schema_test
