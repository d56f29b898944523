/*
 * Sets switches by exact comparison, passing over arguments it does not know, then applies the one
 * dependency between them.
 */
#include "options.h"

#include <cstring>

namespace qm::desktop {

ShellOptions parse_options(int argc, char** argv) {
  ShellOptions o;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) o.background = true;
    if (std::strcmp(argv[i], "--test-harness") == 0) o.test_harness = true;
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
    if (std::strcmp(argv[i], "--demonstration") == 0) o.demonstration = true;
  }
  // Done after the loop, so the two switches may come in either order.
  if (!o.test_harness) o.automation = false;
  return o;
}

}  // namespace qm::desktop
