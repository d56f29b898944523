// Which runs make the Python sandbox ready before its first run: a sidecar
// waiting holds a few hundred megabytes, so only a run that can reach a
// model, and never an end-to-end run.
#include "desktop/turns/python_warmth.h"

#include <gtest/gtest.h>

namespace qm::desktop::python_warmth_test {
namespace {

TEST(PythonWarmth, PreparedAheadOnlyInARunThatCanReachAModel) {
  const struct {
    bool test_harness, reaches_model, prepared;
  } cases[] = {
      {false, true, true},
      // The plain application without account settings: no turn can start.
      {false, false, false},
      {true, true, false},
      {true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepares_python_ahead(c.test_harness, c.reaches_model), c.prepared)
        << c.test_harness << " " << c.reaches_model;
}

}  // namespace
}  // namespace qm::desktop::python_warmth_test
