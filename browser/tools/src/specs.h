// The twelve tools by kind, in their order, and the spec of each.
#pragma once

#include <cstdint>

#include "browser_tools/browser_tools.h"
#include "core/model_types.h"

namespace qm::browser::tools {

enum class Kind : uint8_t {
  open,
  snapshot,
  click,
  type,
  select,
  scroll,
  back,
  upload,
  tabs,
  switch_tab,
  close_tab,
  request_user,
};

core::ToolSpec tool_spec(Kind kind);

}  // namespace qm::browser::tools
