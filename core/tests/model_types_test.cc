/*
 * Checks the texts that stand for turn end reasons, error kinds and event tags. Reading a turn end
 * reason gives a result that can fail, while reading an error kind gives a plain value that falls
 * back to unknown, so "Provider" and "unknown" cannot be told apart afterwards. An event's tag
 * depends on which alternative it holds, so empty events are enough to test it.
 */
#include "core/model_types.h"

#include <gtest/gtest.h>

#include "core/event.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::model_types_test {
namespace {

TEST(TurnEndReason, ReadsTextsAndOlderTexts) {
  struct Case {
    const char* text;
    bool ok;
    // Left at its default in the refused rows, since the loop compares it only after a successful
    // read.
    TurnEndReason reason;
  } cases[] = {
      {"complete", true, TurnEndReason::complete},
      {"Cancelled", true, TurnEndReason::cancelled},
      {"account_blocked", true, TurnEndReason::account_blocked},
      {"AccountBlocked", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto read = turn_end_reason_from_text(c.text);
    ASSERT_EQ(read.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*read, c.reason) << c.text;
    }
  }
  EXPECT_EQ(turn_end_reason_text(TurnEndReason::awaiting_approval), "awaiting_approval");
}

TEST(ErrorKind, UnknownTextsReadAsUnknown) {
  EXPECT_EQ(error_kind_from_text("server_busy"), ErrorKind::server_busy);
  EXPECT_EQ(error_kind_from_text("Provider"), ErrorKind::unknown);
  EXPECT_EQ(error_kind_from_text("unknown"), ErrorKind::unknown);
  EXPECT_EQ(error_kind_text(ErrorKind::turn_setup), "turn_setup");
}

TEST(Event, TagsFollowVariantOrder) {
  EXPECT_EQ(event_type_text(Event(events::SessionStarted{})), "session_started");
  // The tag need not mirror the type's name: HookDecisionRecorded is written as "hook_decision".
  EXPECT_EQ(event_type_text(Event(events::HookDecisionRecorded{})), "hook_decision");
  EXPECT_EQ(event_type_text(Event(events::SessionEnded{})), "session_ended");
}

}  // namespace
}  // namespace qm::core::model_types_test
