/*
 * Holds the wording for each limit that can stop a run, and the rule for which input file names
 * the sandbox accepts.
 */
#include "wasm-exec/python.h"

namespace qm::wasm {

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::deadline:
      return "30s wall-clock deadline";
    case StopReason::fuel:
      return "fuel budget";
    case StopReason::memory:
      return "512MB memory cap";
    case StopReason::output_file:
      return "20MB per-output-file cap";
    case StopReason::output_size:
      return "1MB stdout+stderr cap";
  }
  return "";
}

// Slashes and leading dots are refused, so paths, "." and ".." fail while "a..b" passes. Non-ASCII
// bytes fail too.
bool is_sandbox_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const unsigned char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != ' ' && c != '(' && c != ')' && c != '-' && c != '.' && c != '_')
      return false;
  }
  return true;
}

}  // namespace qm::wasm
