/*
 * Exercises the small helpers a tool call leans on: matching an approval card to its call, reading
 * the replace argument, running a tool body, hashing and formatting times. The approval and
 * blocking-run cases compare whole error sentences, so rewording one of those messages means
 * changing it here too. The tests share no state; each builds its own context, token or folder.
 */
#include "tools/tool_frame.h"

#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace qm::tools {
namespace {

TEST(CheckCardApproval, NoneOtherAndMatching) {
  ToolContext ctx;
  ctx.call_id = "c1";
  ctx.tool_name = "rename_file";
  EXPECT_EQ(check_card_approval(ctx, "Renaming a file").error(),
            "Renaming a file needs the user's approval on a card, and this call has none, so "
            "nothing was done. Call the tool again to ask them.");
  const std::string other =
      "Renaming a file needs the user's approval on a card for this call, and the card it "
      "carries was for another call, so nothing was done. Call the tool again to ask them.";
  // The tool matches but the call id is c2 against c1, so a card from one rename can't be spent on
  // another.
  ctx.approval = core::ApprovalRecord{"c2", "rename_file", std::nullopt, std::nullopt};
  EXPECT_EQ(check_card_approval(ctx, "Renaming a file").error(), other);
  // Now the id matches and the tool differs. Both must agree, and either mismatch gives the same
  // sentence.
  ctx.approval = core::ApprovalRecord{"c1", "delete_file", std::nullopt, std::nullopt};
  EXPECT_EQ(check_card_approval(ctx, "Renaming a file").error(), other);
  ctx.approval = core::ApprovalRecord{"c1", "rename_file", Json(1), std::nullopt};
  ASSERT_TRUE(check_card_approval(ctx, "Renaming a file").ok());
  // The action text only feeds the refusals, so a matching card yields its resolved value whatever
  // that text is.
  EXPECT_EQ(check_card_approval(ctx, "x")->resolved, Json(1));
}

TEST(ReplaceArgOverwrites, OnlyTrueItself) {
  EXPECT_TRUE(replace_arg_overwrites({{"replace", true}}));
  // Just the JSON boolean counts: the string "true" is no consent to overwrite, and arguments that
  // aren't an object read as false.
  EXPECT_FALSE(replace_arg_overwrites({{"replace", "true"}}));
  EXPECT_FALSE(replace_arg_overwrites({{"replace", false}}));
  EXPECT_FALSE(replace_arg_overwrites(Json::object()));
  EXPECT_FALSE(replace_arg_overwrites(Json::array()));
}

TEST(RunToolBlocking, RunsHereUnlessStoppedFirst) {
  // The engine already runs each call on a blocking worker raced against
  // Stop, so the body runs on the caller's thread and only a Stop that came
  // first keeps it from starting.
  struct Case {
    const char* name;
    bool stopped;
    bool throws;
    std::optional<std::string> error;
    bool runs;
  };
  const Case cases[] = {
      {"a result", false, false, std::nullopt, true},
      {"a body that throws", false, true, "the tool's task failed", true},
      {"Stop first", true, false, "the tool call was stopped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationSource source;
    if (c.stopped) source.cancel();
    // Stays empty unless the body starts, which is how the stopped case proves that nothing ran.
    std::optional<std::thread::id> ran_on;
    auto result = run_tool_blocking(
        [&]() -> ToolResult {
          ran_on = std::this_thread::get_id();
          // The exception must come back as the fixed error text, without "boom" in it.
          if (c.throws) throw std::runtime_error("boom");
          return ToolResult(plain_output({{"a", 1}}));
        },
        source.token());
    EXPECT_EQ(ran_on.has_value(), c.runs);
    if (ran_on) {
      EXPECT_EQ(*ran_on, std::this_thread::get_id());
    }
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->content, Json({{"a", 1}}));
    }
  }
}

TEST(Sha256Hex, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TestDir dir;
  // 200,000 bytes span many 64-byte SHA-256 blocks, so the file's digest is compared with the
  // in-memory one well past a single block.
  dir.write("f", std::string(200000, 'q'));
  EXPECT_EQ(*sha256_file(dir / "f"), sha256_hex(std::string(200000, 'q')));
}

TEST(Rfc3339Text, FractionsAndOffset) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(rfc3339_text(t), "2025-01-02T03:04:05+00:00");
  // Fractions come in groups of three digits, as few as hold the value exactly: none, then .250
  // (not .25), .000001 and .000000007.
  EXPECT_EQ(rfc3339_text(t + milliseconds{250}), "2025-01-02T03:04:05.250+00:00");
  EXPECT_EQ(rfc3339_text(t + microseconds{1}), "2025-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(rfc3339_text(t + nanoseconds{7}), "2025-01-02T03:04:05.000000007+00:00");
}

}  // namespace
}  // namespace qm::tools
