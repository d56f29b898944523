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

}  // namespace qm::wasm
