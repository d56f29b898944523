// Every reader of JSON text from outside refuses nesting that would
// overflow the stack further on, each with its own sentence, and accepts the
// deepest text the limit allows.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "../../hooks/tests/fake_log.h"
#include "core/neighbours.h"
#include "hooks/taint.h"
#include "skills/library.h"
#include "skills_test_util.h"
#include "tools/memory.h"
#include "tools/project_config.h"
#include "ui-components/card_json.h"

namespace qm {
namespace {

// `depth` arrays around 1, or only the opening brackets.
std::string arrays(size_t depth, bool closed = true) {
  return std::string(depth, '[') + (closed ? "1" + std::string(depth, ']') : "");
}

std::string error_text(const tools::Error& e) {
  return e.cause.empty() ? e.message : e.message + ": " + e.cause;
}

// What a reader makes of `text`, as one line a table can name.
using Reader = std::function<std::string(const std::string& text)>;

std::string read_transform_output(const std::string& text) {
  auto r = core::transform_json_result(core::read_json_text(text));
  return r ? "read" : r.error().text();
}

std::string read_project_json(const std::string& text) {
  auto r = tools::parse_project_config(text);
  return r ? "read" : error_text(r.error());
}

std::string read_card(const std::string& text) {
  auto r = ui::card_from_json_text(text);
  return r ? "read" : r.error();
}

std::string read_skill_settings(const std::string& text) {
  skills::testing::TestDir dir;
  dir.write("skills.json", text);
  auto r = skills::load_skill_settings(dir / "skills.json");
  const std::string prefix = dir / "skills.json";
  if (r) return "read";
  std::string out = error_text(r.error());
  out.replace(out.find(prefix), prefix.size(), "PATH");
  return out;
}

std::string read_memory_trust_record(const std::string& text) {
  skills::testing::TestDir dir;
  auto made = tools::create_project_layout(dir.path(), "P");
  if (!made) return "no project";
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(7);
  std::array<uint8_t, 16> id;
  id.fill(1);
  const tools::MemoryKey key(key_bytes, id);
  const auto project = std::string(reinterpret_cast<const char*>(made->id.bytes().data()), 16);
  dir.write(".quenmoor/memory-trust.enc", *key.seal(text, project + "memory-trust"));
  return std::to_string(tools::read_memory_trust(dir.path(), key, made->id).size()) +
         " trusted lines";
}

std::string read_recipe(const std::string& text) {
  hooks::testing::FakeLog log;
  hooks::TaintCache cache;
  const Uuid session = Uuid::random();
  // A recipe whose steps can be read brings the outside content of its
  // email_search step.
  const std::string recipe = "[{\"tool\":\"email_search\",\"nested\":" + text + "}]";
  log.call(session, "d", "create_dashboard", {{"name", "x"}, {"recipe", recipe}});
  const auto state = hooks::taint_scan(log, core::HookContext{.session_id = session}, cache);
  return std::string(state.external_content ? "steps read" : "no steps") +
         (state.untyped_content ? ", untyped" : "");
}

TEST(OutsideJsonDepth, EveryReaderRefusesTooDeepText) {
  struct Case {
    const char* site;
    Reader read;
    std::string deepest_allowed;  // what the reader makes of the deepest text it accepts
    std::string too_deep;
  } cases[] = {
      {"transform output", read_transform_output, "read",
       "transform.py's data.json isn't valid JSON: the value is nested deeper than 128 levels "
       "at line 1 column 129"},
      {"project.json", read_project_json,
       "the project's settings can't be read: missing field `id`",
       "the project's settings can't be read: the value is nested deeper than 128 levels"},
      {"card", read_card, "the card is unreadable: it is not an object",
       "the card is unreadable: it is nested deeper than 128 levels"},
      {"skill settings", read_skill_settings,
       "the skill settings in PATH are damaged; fix the file, or delete it to start again with "
       "every skill on: expected a JSON object",
       "the skill settings in PATH are damaged; fix the file, or delete it to start again with "
       "every skill on: the value is nested deeper than 128 levels"},
      {"memory trust record", read_memory_trust_record, "0 trusted lines", "0 trusted lines"},
      // The recipe's own brackets take one level and its step another.
      {"dashboard recipe", read_recipe, "steps read, untyped", "no steps, untyped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    const size_t own = std::string_view(c.site) == "dashboard recipe" ? 2 : 0;
    EXPECT_EQ(c.read(arrays(128 - own)), c.deepest_allowed);
    EXPECT_EQ(c.read(arrays(129 - own)), c.too_deep);
    EXPECT_EQ(c.read(arrays(100000)), c.too_deep);
    EXPECT_EQ(c.read(arrays(100000, false)), c.too_deep);
  }
}

}  // namespace
}  // namespace qm
