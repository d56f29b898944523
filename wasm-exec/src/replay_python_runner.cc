/*
 * Answers runs from recorded executions, looked up by a hash of the script and its inputs, and
 * never executes anything.
 */
#include "wasm-exec/replay_python_runner.h"

#include <openssl/sha.h>

#include "core/digests.h"

namespace qm::wasm {

// Input order matters: the same files in another order give another key. Contents enter as
// fixed-length digests, with zero bytes setting off each name.
std::string execution_key(std::string_view script, const std::vector<PythonInput>& inputs) {
  std::string keyed(script);
  for (const auto& input : inputs) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.bytes.data()), input.bytes.size(), digest);
    keyed.push_back('\0');
    keyed += input.name;
    keyed.push_back('\0');
    keyed.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  return core::sha256_hex(keyed);
}

Result<Execution> ReplayPythonRunner::run(std::string_view script,
                                          const std::vector<PythonInput>& inputs) {
  auto it = recorded_.find(execution_key(script, inputs));
  if (it == recorded_.end())
    return Err(std::string("replay sessions are offline and only return recorded executions"));
  return it->second;
}

}  // namespace qm::wasm
