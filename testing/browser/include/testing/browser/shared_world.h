// One world of fixtures for a whole test executable, made with its browser
// started before the first case and gone after the last, so one browser
// serves every case. `World` holds a `TestBrowser` named `browser`.
#pragma once

#include <gtest/gtest.h>

namespace qm::testing::browser {

template <class World>
class SharedWorld : public ::testing::Environment {
 public:
  explicit SharedWorld(World*& slot) : slot_(slot) {}
  void SetUp() override {
    slot_ = new World();
    const auto started = slot_->browser.start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
  }
  void TearDown() override {
    delete slot_;
    slot_ = nullptr;
  }

 private:
  World*& slot_;
};

}  // namespace qm::testing::browser
