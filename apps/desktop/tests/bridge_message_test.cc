// The bridge's reader of page messages: whatever a page posts, it answers a
// message or a refusal and never throws.
#include <gtest/gtest.h>

#include "desktop/bridge/bridge_message.h"
#include "desktop/projects/project_files.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(BridgeMessage, ReadsASignedCall) {
  auto m = read_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","cmd":"state_get","args":{"key":"k"}})",
      kToken);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().cmd, "state_get");
  EXPECT_EQ(m.value().args, (Json{{"key", "k"}}));
  auto bare = read_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","cmd":"x","args":null})", kToken);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value().args, Json::object());
  // Arguments that are not an object are passed on: the readers of each
  // command and operation treat them as holding no keys.
  auto list = read_bridge_message(
      R"({"token":"0123456789abcdef0123456789abcdef","cmd":"x","args":[1]})", kToken);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().args, Json::array({1}));
}

TEST(BridgeMessage, RefusesWhatIsNotSignedOrNotACall) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    bool unsigned_message;
  } cases[] = {
      {"", true},
      {"not json", true},
      {"[]", true},
      {"1", true},
      {"\"text\"", true},
      {"null", true},
      {R"({"cmd":"x"})", true},
      {R"({"token":1,"cmd":"x"})", true},
      {R"({"token":null,"cmd":"x"})", true},
      {R"({"token":["0123456789abcdef0123456789abcdef"],"cmd":"x"})", true},
      {R"({"token":"guess","cmd":"x"})", true},
      {R"({"token":"0123456789abcdef0123456789abcdeF","cmd":"x"})", true},
      {R"({"token":"0123456789abcdef0123456789abcdef0","cmd":"x"})", true},
      {R"({"token":"0123456789abcdef0123456789abcdef","cmd":"x","args":)" + deep + "}", true},
      {"{\"token\":\"0123456789abcdef0123456789abcdef\",\"cmd\":\"\xff\"}", true},
      {R"({"token":"0123456789abcdef0123456789abcdef"})", false},
      {R"({"token":"0123456789abcdef0123456789abcdef","cmd":7})", false},
      {R"({"token":"0123456789abcdef0123456789abcdef","cmd":{"a":1}})", false},
      {R"({"token":"0123456789abcdef0123456789abcdef","cmd":""})", false},
  };
  for (const auto& c : cases) {
    auto m = read_bridge_message(c.text, kToken);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().unsigned_message, c.unsigned_message) << c.text;
    if (c.unsigned_message) {
      EXPECT_EQ(m.error().sentence, kBridgeNotSigned) << c.text;
    } else {
      EXPECT_EQ(m.error().sentence, "The interface's call names no command") << c.text;
    }
  }
}

TEST(BridgeMessage, AnEmptyTokenNeverMatches) {
  EXPECT_FALSE(read_bridge_message(R"({"token":"","cmd":"x"})", "").ok());
}

// The largest image the core attaches from a paste reaches it through the
// bridge: its base64 text and the call around it fit under the cap.
static_assert(kBridgeMessageMaxBytes >= (kAttachedImageLimit + 2) / 3 * 4 + 4096);

TEST(BridgeMessage, RefusesMessagesPastTheCap) {
  std::string big = R"({"token":"0123456789abcdef0123456789abcdef","cmd":"x","args":{"v":")";
  big.append(kBridgeMessageMaxBytes, 'a');
  big += "\"}}";
  auto m = read_bridge_message(big, kToken);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().sentence, kBridgeNotSigned);
}

}  // namespace
}  // namespace qm::desktop
