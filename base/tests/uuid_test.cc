#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/cancellation.h"

namespace qm {
namespace {

TEST(Uuid, TextRoundTripsInLowerCase) {
  auto id = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(Uuid::parse(id->text()), id);
}

TEST(Uuid, RefusesOtherForms) {
  for (const char* bad :
       {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, RandomIsVersionFour) {
  Uuid a = Uuid::random();
  EXPECT_EQ(a.text()[14], '4');
  EXPECT_NE(a, Uuid::random());
}

TEST(Cancellation, WaitWakesOnCancelFromAnotherThread) {
  CancellationSource source;
  auto token = source.token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.cancel();
  });
  EXPECT_TRUE(token.wait_for(std::chrono::minutes(5)));
  canceller.join();
  EXPECT_TRUE(token.cancelled());
}

TEST(Cancellation, CallbackRunsAtOnceWhenAlreadyCancelled) {
  CancellationSource source;
  source.cancel();
  bool ran = false;
  OnCancel on(source.token(), [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CancellationToken().wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace qm
