// The engine's readers of stored and hook-written JSON: ModelRequest and its
// parts, the enumeration texts, and the projection and clipping of what was
// read. Whatever the bytes, reading answers a value or a description, and a
// request that reads writes back to a value that reads to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fitting.h"
#include "core/json_writer.h"
#include "core/model_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  using namespace qm::core;
  std::string text(reinterpret_cast<const char*>(data), size);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = model_request_from_json(value);
  if (request.ok()) {
    auto again = model_request_from_json(to_json(*request));
    if (!again.ok() || !(*again == *request)) std::abort();
    (void)estimate_request_tokens(*request);
  }
  (void)message_part_from_json(value);
  (void)turn_end_reason_from_json(value);
  (void)error_kind_from_json(value);
  auto clipped = clip_tool_result(ToolOutput{{}, value, true});
  if (estimate_value_tokens(clipped.content) > kResultTokenLimit) std::abort();
  if (value.is_string()) (void)clip_long_message(value.get<std::string>());
  return 0;
}
