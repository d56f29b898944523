// Every connector client of this test binary trusts the fakes' authority.
// The trust is fixed by the first client a process makes, and tests that
// build turns (the MCP step among them) make clients before the connector
// tests' own set-up would run, in whatever order the shards give them.
#include <gtest/gtest.h>

#include "connectors_common/http.h"
#include "fake_http/fake_http.h"

namespace qm::desktop::connector_trust_environment {
namespace {

class TrustTheFakes : public ::testing::Environment {
 public:
  void SetUp() override {
    connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    (void)connectors::connector_trust();
  }
};

[[maybe_unused]] ::testing::Environment* const kTrustTheFakes =
    ::testing::AddGlobalTestEnvironment(new TrustTheFakes);

}  // namespace
}  // namespace qm::desktop::connector_trust_environment
