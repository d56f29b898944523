// A private X display for the benchmarks that drive the real webview: when
// the run has no DISPLAY, an Xvfb of its own is started and DISPLAY pointed
// at it; it is ended when this goes away.
#pragma once

#include <sys/types.h>

namespace qm::bench {

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  pid_t xvfb_ = -1;
};

}  // namespace qm::bench
