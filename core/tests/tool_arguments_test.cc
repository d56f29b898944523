/*
 * Pins down how a tool's arguments are checked against its schema. check_tool_arguments answers
 * nullopt for a fit, or a sentence that wraps one problem in the wording schema_walk uses;
 * schema_walk is then driven alone through a table of schemas and values. fill_nullable_required
 * edits arguments in place so that a nullable key left out becomes null, and object_schema builds
 * the strict object schemas used throughout. Messages are compared as whole strings, so a change
 * of wording breaks these tests.
 */
#include "core/tool_arguments.h"

#include <gtest/gtest.h>

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::tool_arguments_test {
namespace {

// Serves whatever schema a test hands it through spec(); the other overrides return fixed values
// to make the class concrete.
class SchemaTool : public Tool {
 public:
  explicit SchemaTool(Json schema) : schema_(std::move(schema)) {}
  ToolSpec spec() const override { return {"probe", "a probe", schema_}; }
  ToolEffect effect() const override { return ToolEffect::read_only; }
  bool overwrites(const ToolContext&, const Json&) const override { return false; }
  Result<ToolOutput, ToolError> call(ToolContext, Json, CancellationToken) override {
    return ToolOutput{};
  }

 private:
  Json schema_;
};

// Starts with the full stop that closes the problem's sentence, so an expected text is the problem
// followed by kTail.
const char* kTail = ". Nothing was done; call the tool again with arguments that fit its schema.";

TEST(CheckToolArguments, WrapsTheFirstProblem) {
  SchemaTool tool(object_schema({{"path", {{"type", "string"}}}}, {"path"}));
  // A problem with the whole value is reported under the name arguments, while one inside it is
  // named by its key alone: {"path": 3} gives path, not arguments.path.
  EXPECT_EQ(check_tool_arguments(tool, Json::array()),
            std::string("Invalid arguments: arguments must be object") + kTail);
  EXPECT_EQ(check_tool_arguments(tool, {{"path", 3}}),
            std::string("Invalid arguments: path must be string") + kTail);
  EXPECT_EQ(check_tool_arguments(tool, {{"path", "a.txt"}}), std::nullopt);
}

struct WalkCase {
  const char* name;
  Json schema;
  Json value;
  // nullopt means the value fits the schema.
  std::optional<std::string> problem;
};

TEST(SchemaWalk, Table) {
  // path precedes offset in the required list though not in the alphabet, so the empty-object row
  // shows that the list's order decides which missing key is named. offset may be null but still
  // has to be present.
  const Json two_required =
      object_schema({{"path", {{"type", "string"}}}, {"offset", {{"type", {"integer", "null"}}}}},
                    {"path", "offset"});
  // Nothing is required at the top, so a row can give blocks or options alone and still reach the
  // nested object's own rules.
  const Json blocks = object_schema(
      {{"blocks",
        {{"type", "array"}, {"items", object_schema({{"type", {{"type", "string"}}}}, {"type"})}}},
       {"options", object_schema({{"mode", {{"enum", {"a", "b"}}}}}, {"mode"})}},
      {});
  // Some rows mark fine lines. The integer type takes 3.0, yet an enum of 1 refuses 1.0. Four
  // two-byte characters pass a maxLength of 4, so characters are counted and not the eight bytes.
  // In the nested array row the element at index 0 fits and the one at index 1 holds 7, which
  // gives blocks[1].type.
  const std::vector<WalkCase> cases = {
      {"empty object names first required", two_required, Json::object(),
       "arguments is missing path"},
      {"missing later required", two_required, {{"path", "x"}}, "arguments is missing offset"},
      {"unknown keys in byte order",
       object_schema(Json::object(), {}),
       {{"zeta", 1}, {"alpha", 2}},
       "alpha is not an argument of this tool"},
      {"3.0 is an integer", {{"type", "integer"}}, 3.0, std::nullopt},
      {"3.5 is not", {{"type", "integer"}}, 3.5, "x must be integer"},
      {"nullable integer takes null", {{"type", {"integer", "null"}}}, nullptr, std::nullopt},
      {"nullable integer takes 3", {{"type", {"integer", "null"}}}, 3, std::nullopt},
      {"nullable integer refuses text",
       {{"type", {"integer", "null"}}},
       "3",
       "x must be integer or null"},
      {"type naming nothing rejects all", {{"type", Json::array({1, 2})}}, 3, "x must be "},
      {"unknown type name matches", {{"type", "widget"}}, 3, std::nullopt},
      {"enum compact json", {{"enum", {"a", "b"}}}, "c", R"(x must be one of ["a","b"])"},
      {"enum tells 1 from 1.0", {{"enum", {1}}}, 1.0, "x must be one of [1]"},
      {"enum objects in any order",
       {{"enum", {{{"a", 1}, {"b", 2}}}}},
       {{"b", 2}, {"a", 1}},
       std::nullopt},
      {"minimum", {{"minimum", 1}}, 0, "x must be at least 1"},
      {"minimum equal passes", {{"minimum", 1}}, 1, std::nullopt},
      {"maximum fraction", {{"maximum", 0.5}}, 2, "x must be at most 0.5"},
      {"bound written without point", {{"maximum", 10.0}}, 11, "x must be at most 10"},
      {"large bound no exponent",
       {{"maximum", 1e21}},
       1e22,
       "x must be at most 1000000000000000000000"},
      {"four characters in eight bytes",
       {{"maxLength", 4}},
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::nullopt},
      {"too long", {{"maxLength", 2}}, "abc", "x takes at most 2 characters"},
      {"too short", {{"minLength", 2}}, "a", "x needs at least 2 characters"},
      {"negative bound ignored", {{"minLength", -1}}, "", std::nullopt},
      {"too few items", {{"minItems", 1}}, Json::array(), "x needs at least 1 items"},
      {"too many items", {{"maxItems", 1}}, {1, 2}, "x takes at most 1 items"},
      {"anyOf hides inner problems",
       {{"anyOf", {{{"type", "string"}}, {{"type", "integer"}, {"minimum", 5}}}}},
       3,
       "x matches none of the shapes allowed"},
      {"anyOf passes then type applies",
       {{"anyOf", {{{"minimum", 0}}}}, {"type", "string"}},
       3,
       "x must be string"},
      {"empty anyOf rejects",
       {{"anyOf", Json::array()}},
       nullptr,
       "x matches none of the shapes allowed"},
      {"nested array path",
       blocks,
       {{"blocks", {{{"type", "p"}}, {{"type", 7}}}}},
       "blocks[1].type must be string"},
      {"nested object path",
       blocks,
       {{"options", {{"mode", "c"}}}},
       R"(options.mode must be one of ["a","b"])"},
      {"additionalProperties schema",
       {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}},
       {{"k", 1}},
       "k must be string"},
      {"additionalProperties true allows",
       {{"additionalProperties", true}},
       {{"k", 1}},
       std::nullopt},
      {"wrong-kind keywords ignored",
       {{"enum", "a"}, {"required", "a"}, {"properties", 3}, {"pattern", "^x$"}},
       {{"k", 1}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Members of an object are named without this prefix, so arguments appears when the object
    // itself is at fault, as with a missing key.
    const std::string path = c.value.is_object() ? "arguments" : "x";
    EXPECT_EQ(schema_walk(c.schema, c.value, path), c.problem) << c.name;
  }
}

TEST(FillNullableRequired, AddsOnlyMissingNullables) {
  // offset and mode accept null and get filled in, one through a list of types and one through the
  // single type null. ghost is required but has no property that says it may be null, so it stays
  // out.
  const Json schema = object_schema({{"path", {{"type", "string"}}},
                                     {"offset", {{"type", {"integer", "null"}}}},
                                     {"mode", {{"type", "null"}}}},
                                    {"path", "offset", "mode", "ghost"});
  Json args = {{"path", "a"}};
  fill_nullable_required(schema, args);
  EXPECT_EQ(args, Json({{"path", "a"}, {"offset", nullptr}, {"mode", nullptr}}));
  // Values already present win: 5 is not reset to null.
  Json kept = {{"path", "a"}, {"offset", 5}, {"mode", nullptr}};
  fill_nullable_required(schema, kept);
  EXPECT_EQ(kept, Json({{"path", "a"}, {"offset", 5}, {"mode", nullptr}}));
  Json not_object = Json::array();
  fill_nullable_required(schema, not_object);
  EXPECT_EQ(not_object, Json::array());
}

TEST(ObjectSchema, HasTheFixedShape) {
  // The properties go in as b, a and come out sorted by key, while required is an array and keeps
  // b, a. additionalProperties is false, which is what makes an unknown key a problem in the walk.
  const Json s =
      object_schema({{"b", {{"type", "string"}}}, {"a", {{"type", "integer"}}}}, {"b", "a"});
  EXPECT_EQ(
      to_json_text(s),
      R"({"additionalProperties":false,"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["b","a"],"type":"object"})");
}

}  // namespace
}  // namespace qm::core::tool_arguments_test
