// The shell's command-line switches.
#pragma once

namespace qm::desktop {

struct ShellOptions {
  bool background = false;    // "--background": never show the window at start
  bool test_harness = false;  // "--test-harness": the end-to-end tests' switch
  bool automation = false;  // "--automation" from WebKitWebDriver; honoured only with test_harness
  bool demonstration =
      false;  // "--demonstration": the scripted model, nothing kept (demonstration.h)
};

// Reads the switches from a command line; only whole arguments count.
ShellOptions parse_options(int argc, char** argv);

}  // namespace qm::desktop
