#include "tools/tool_frame.h"

#include <future>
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
  ctx.approval = core::ApprovalRecord{"c2", "rename_file", std::nullopt, std::nullopt};
  EXPECT_EQ(check_card_approval(ctx, "Renaming a file").error(), other);
  ctx.approval = core::ApprovalRecord{"c1", "delete_file", std::nullopt, std::nullopt};
  EXPECT_EQ(check_card_approval(ctx, "Renaming a file").error(), other);
  ctx.approval = core::ApprovalRecord{"c1", "rename_file", Json(1), std::nullopt};
  ASSERT_TRUE(check_card_approval(ctx, "Renaming a file").ok());
  EXPECT_EQ(check_card_approval(ctx, "x")->resolved, Json(1));
}

TEST(ReplaceArgOverwrites, OnlyTrueItself) {
  EXPECT_TRUE(replace_arg_overwrites({{"replace", true}}));
  EXPECT_FALSE(replace_arg_overwrites({{"replace", "true"}}));
  EXPECT_FALSE(replace_arg_overwrites({{"replace", false}}));
  EXPECT_FALSE(replace_arg_overwrites(Json::object()));
  EXPECT_FALSE(replace_arg_overwrites(Json::array()));
}

TEST(RunToolBlocking, ResultsPanicsAndStops) {
  auto ok = run_tool_blocking([] { return ToolResult(plain_output({{"a", 1}})); }, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->content, Json({{"a", 1}}));
  auto thrown = run_tool_blocking([]() -> ToolResult { throw std::runtime_error("boom"); }, {});
  EXPECT_EQ(thrown.error(), "the tool's task failed");
  // A stopped call stops waiting while its body runs on to its end.
  CancellationSource source;
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::future<void> done = finished->get_future();
  std::thread stopper([&] { source.cancel(); });
  auto stopped = run_tool_blocking(
      [gate, finished] {
        gate.wait();
        finished->set_value();
        return ToolResult(plain_output({}));
      },
      source.token());
  stopper.join();
  EXPECT_FALSE(stopped.ok());
  release->set_value();
  done.wait();
}

TEST(Sha256Hex, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TestDir dir;
  dir.write("f", std::string(200000, 'q'));
  EXPECT_EQ(*sha256_file(dir / "f"), sha256_hex(std::string(200000, 'q')));
}

TEST(Rfc3339Text, FractionsAndOffset) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(rfc3339_text(t), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(rfc3339_text(t + milliseconds{250}), "2025-01-02T03:04:05.250+00:00");
  EXPECT_EQ(rfc3339_text(t + microseconds{1}), "2025-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(rfc3339_text(t + nanoseconds{7}), "2025-01-02T03:04:05.000000007+00:00");
}

}  // namespace
}  // namespace qm::tools
