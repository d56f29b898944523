/*
 * Checks a runner that executes nothing: it looks a call up by a key made from the script and its
 * inputs, and returns the execution stored under that key or a fixed refusal. The tests pin the
 * key's byte layout, since a table filled under another layout would never be matched.
 */
#include "wasm-exec/replay_python_runner.h"

#include <gtest/gtest.h>

#include "core/digests.h"

namespace qm::wasm {
namespace {

const std::string kRefusal = "replay sessions are offline and only return recorded executions";

TEST(ReplayPythonRunner, AnEmptyTableRefusesEveryCallWhateverItsShape) {
  ReplayPythonRunner runner;
  std::vector<PythonInput> many(40, PythonInput{"data.csv", "1,2"});
  // A million-byte script, 40 inputs and an empty script must all get the same refusal, not an
  // error about their size or shape.
  const struct {
    std::string script;
    std::vector<PythonInput> inputs;
  } calls[] = {
      {"print(1)", {}}, {std::string(1'000'000, '#'), {}}, {"x", many}, {"", {{".env", ""}}}};
  for (const auto& c : calls) {
    auto r = runner.run(c.script, c.inputs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kRefusal);
  }
}

TEST(ReplayPythonRunner, TheKeyIsTheDigestOfScriptNamesAndInputDigests) {
  // An empty input still adds 0x00, its name, 0x00 and the digest of nothing.
  const std::string empty_digest(
      "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
      "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
      32);
  // The explicit length 4 keeps both zero bytes; without it the string would end after "s". With
  // the raw digest, 36 bytes are hashed.
  EXPECT_EQ(execution_key("s", {{"a", ""}}),
            core::sha256_hex(std::string("s\0a\0", 4) + empty_digest));
  EXPECT_EQ(execution_key("print(1)", {}), core::sha256_hex("print(1)"));
  const std::vector<PythonInput> ab = {{"a.csv", "1"}, {"b.csv", "2"}};
  const std::vector<PythonInput> ba = {{"b.csv", "2"}, {"a.csv", "1"}};
  const std::vector<PythonInput> renamed = {{"c.csv", "1"}, {"b.csv", "2"}};
  // Input order counts: the same two files swapped give another key.
  EXPECT_NE(execution_key("x", ab), execution_key("x", ba));
  EXPECT_NE(execution_key("x", ab), execution_key("x", renamed));
  EXPECT_EQ(execution_key("x", ab).size(), 64u);
}

TEST(ReplayPythonRunner, ARecordedExecutionComesBackAsRecorded) {
  const std::vector<PythonInput> inputs = {{"data.csv", "1,2\n"}};
  // A stopped run is still a successful lookup: the stop is part of the record, not an error.
  const Execution recorded{
      "out\n", "warn\n", {{"charts/a.png", "PNG"}}, outcome::Stopped{StopReason::output_size}, 42};
  ReplayPythonRunner runner({{execution_key("print(1)", inputs), recorded}});
  auto r = runner.run("print(1)", inputs);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, recorded);
  EXPECT_FALSE(runner.run("print(2)", inputs).ok());
}

TEST(ReplayPythonRunner, StopReasonsHaveTheirTexts) {
  EXPECT_EQ(stop_reason_text(StopReason::deadline), "30s wall-clock deadline");
  EXPECT_EQ(stop_reason_text(StopReason::fuel), "fuel budget");
  EXPECT_EQ(stop_reason_text(StopReason::memory), "512MB memory cap");
  EXPECT_EQ(stop_reason_text(StopReason::output_file), "20MB per-output-file cap");
  EXPECT_EQ(stop_reason_text(StopReason::output_size), "1MB stdout+stderr cap");
}

}  // namespace
}  // namespace qm::wasm
