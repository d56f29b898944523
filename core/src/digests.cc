/*
 * Reduces requests and hook answers to compact records: hashes in place of the prompt and tool
 * texts, and changed paths in place of rewritten input.
 */
#include "core/digests.h"

#include <openssl/evp.h>

#include "core/changes.h"
#include "core/json_writer.h"

namespace qm::core {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two lowercase digits per byte, high half first: 0xAF gives "af", so a 32-byte digest becomes
  // 64 characters.
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Result<events::ModelRequestPrepared> request_digests(std::string_view system,
                                                     const std::vector<ToolSpec>& tools) {
  std::string text = tool_specs_json_text(tools);
  return events::ModelRequestPrepared{sha256_hex(system), sha256_hex(text)};
}

std::optional<HookDecision> recorded_decision(const HookDecision& answer, const Json& input) {
  switch (answer.type) {
    // A plain allow leaves nothing to record.
    case HookDecision::Type::allow:
      return std::nullopt;
    case HookDecision::Type::deny:
      return HookDecision::deny(answer.reason);
    case HookDecision::Type::require_approval:
      return HookDecision::require_approval(answer.reason);
    case HookDecision::Type::rewrite:
      // The record holds the paths where the answer differs from the input, not the new value, so
      // the rewritten input cannot be rebuilt from it.
      return HookDecision::rewrite(json_changes(input, answer.value));
  }
  return std::nullopt;
}

}  // namespace qm::core
