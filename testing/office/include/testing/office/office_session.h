// One LibreOffice process for all of a test's conversions. Starting
// LibreOffice costs several seconds of processor time, far more than
// converting a few small documents, and a test that converts, edits and
// converts again would pay it twice with convert_batch. A session starts
// the office once (on its first batch), keeps it running by holding a small
// document of its own open, and hands each later batch to it through a
// second `soffice --convert-to` call on the same profile, which passes its
// arguments to the running office and returns when they are done. The
// session ends the office and removes its profile; the office also ends by
// itself after a time limit should the test die first. Blocking; one test
// thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::testing::office {

class OfficeSession {
 public:
  OfficeSession() = default;
  ~OfficeSession();
  OfficeSession(const OfficeSession&) = delete;
  OfficeSession& operator=(const OfficeSession&) = delete;

  // convert_batch through the running office: every input (absolute paths)
  // to `format` in `out_dir`; the converted files' paths in input order, or
  // what went wrong.
  Result<std::vector<std::string>, std::string> convert(const std::vector<std::string>& inputs,
                                                        const std::string& format,
                                                        const std::string& out_dir);

 private:
  Result<void, std::string> start();
  void stop();

  pid_t group_ = 0;  // the office's process group, led by its time limit
  std::string profile_;
  std::string pipe_;  // where the office listens once it has started
};

}  // namespace qm::testing::office
