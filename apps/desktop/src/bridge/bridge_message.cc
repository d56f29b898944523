/*
 * Turns the raw text of a page's call into a command and its arguments, or a refusal. Size,
 * parsing, token and command are checked in that order, and a failure in the first three gives the
 * same refusal, so a caller without the token isn't told which check stopped it.
 */
#include "desktop/bridge/bridge_message.h"

#include "base/json_limits.h"

namespace qm::desktop {
namespace {

BridgeRefusal not_signed() { return {true, std::string(kBridgeNotSigned)}; }

// Compares without stopping at the first difference, so that the time taken
// tells a page nothing about how much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<BridgeMessage, BridgeRefusal> read_bridge_message(std::string_view text,
                                                         std::string_view token) {
  if (text.size() > kBridgeMessageMaxBytes) return Err(not_signed());
  auto parsed = parse_json_bounded(text);
  if (!parsed.ok() || !parsed.value().is_object()) return Err(not_signed());
  const Json& message = parsed.value();
  auto t = message.find("token");
  // An empty expected token refuses every call; otherwise a message with an empty token would
  // match it.
  if (token.empty() || t == message.end() || !t->is_string() ||
      !same_token(t->get_ref<const std::string&>(), token)) {
    return Err(not_signed());
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Err(BridgeRefusal{false, "The interface's call names no command"});
  }
  BridgeMessage out;
  out.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  // Missing or null args leave the default of BridgeMessage in place.
  if (args != message.end() && !args->is_null()) out.args = *args;
  return out;
}

}  // namespace qm::desktop
