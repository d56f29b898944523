// The bridge's reader of page messages over arbitrary bytes, and the
// argument readers every command and framework operation uses on what it
// lets through: nothing may throw or crash, and a message read is signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/bridge/bridge_message.h"
#include "desktop/bridge/event_listeners.h"
#include "desktop/commands/command_args.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

constexpr qm::desktop::ArgType kTypes[] = {
    qm::desktop::ArgType::string,         qm::desktop::ArgType::opt_string,
    qm::desktop::ArgType::boolean,        qm::desktop::ArgType::opt_bool,
    qm::desktop::ArgType::uint32,         qm::desktop::ArgType::opt_uint64,
    qm::desktop::ArgType::opt_int64,      qm::desktop::ArgType::string_list,
    qm::desktop::ArgType::json,           qm::desktop::ArgType::opt_json,
    qm::desktop::ArgType::channel,        qm::desktop::ArgType::attachments,
    qm::desktop::ArgType::project_change, qm::desktop::ArgType::task_input,
    qm::desktop::ArgType::opt_schedule,   qm::desktop::ArgType::layout_reports,
    qm::desktop::ArgType::docx_decisions, qm::desktop::ArgType::opt_role,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    auto message = qm::desktop::read_bridge_message(input, kToken);
    if (!message.ok()) return 0;
    if (input.find(kToken) == std::string_view::npos) std::abort();
    const auto& call = message.value();
    (void)qm::desktop::check_event_name(call.cmd);
    // Every key the call holds, read as every type; and the keys the
    // framework operations read.
    for (auto type : kTypes) {
      for (std::string_view key : {"event", "handler", "eventId", "payload", "target", "url",
                                   "directory", "multiple", "title", "theme", "count", "onEvent"}) {
        (void)qm::desktop::read_arg(call.cmd, key, type, call.args);
      }
      if (call.args.is_object()) {
        for (const auto& [key, value] : call.args.items())
          (void)qm::desktop::read_arg(call.cmd, key, type, call.args);
      }
    }
  } catch (...) {
    // Nothing a page sends may throw past the bridge.
    std::abort();
  }
  return 0;
}
