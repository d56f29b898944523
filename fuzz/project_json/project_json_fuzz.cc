// project.json comes with a project folder, which may have been copied from
// anywhere: its reader must refuse or accept every input without crashing,
// and a record it accepts must read back the same after writing. The same
// bytes also go through the relative path grammar, where only "/"
// separates names (a backslash is a byte of a Linux name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/paths.h"
#include "tools/project_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = qm::tools::parse_project_config(text); config.ok()) {
    auto again = qm::tools::parse_project_config(qm::tools::project_config_text(*config));
    if (!again.ok() || !(*again == *config)) std::abort();
  }
  for (const auto& c : qm::tools::split_path(text)) {
    if (c.kind == qm::tools::ComponentKind::normal &&
        (c.text.empty() || c.text == "." || c.text == ".." ||
         c.text.find('/') != std::string::npos))
      std::abort();
  }
  (void)qm::tools::has_internal_component(text);
  (void)qm::tools::is_not_platform_metadata(text);
  return 0;
}
