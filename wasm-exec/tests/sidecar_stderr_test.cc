// A sidecar's standard error, however it is written, goes to the log in
// bounded lines and a bounded whole, and V8's fatal memory error is told
// from other ends.
#include "sidecar_stderr.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace qm::wasm {
namespace {

struct Logged {
  Logged() {
    sink = log::add_sink(log::Level::info, [this](const log::Record& r) {
      if (r.target == "wasm_exec::sidecar") records.push_back(r);
    });
  }
  ~Logged() { log::remove_sink(sink); }
  int sink = 0;
  std::vector<log::Record> records;
};

TEST(SidecarStderr, LinesAreLoggedCutAndCapped) {
  Logged logged;
  SidecarStderr err;
  err.feed("first\nsec");
  err.feed(std::string("ond\xff\0", 5) + "\n");
  err.feed(std::string(5000, 'x') + "\n");
  err.feed("unended");
  err.finish();
  ASSERT_EQ(logged.records.size(), 4u);
  EXPECT_EQ(logged.records[0].fields[0].value, "first");
  EXPECT_EQ(logged.records[1].fields[0].value,
            std::string("ond\xef\xbf\xbd\0", 7).insert(0, "sec"));
  EXPECT_EQ(logged.records[2].fields[0].value.get<std::string>().size(), kSidecarStderrLineBytes);
  EXPECT_EQ(logged.records[3].fields[0].value, "unended");
  // A flood is logged up to the cap, then told of once and dropped.
  for (int i = 0; i < 1000; ++i) err.feed(std::string(999, 'y') + "\n");
  std::size_t bytes = 0, told = 0;
  for (const auto& r : logged.records) {
    if (!r.fields.empty()) bytes += r.fields[0].value.get<std::string>().size();
    if (r.message.find("the rest is dropped") != std::string::npos) ++told;
  }
  EXPECT_LE(bytes, kSidecarStderrLogBytes);
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(err.last_lines().size(), kSidecarStderrKeptLines);
}

TEST(SidecarStderr, V8sFatalMemoryErrorIsToldFromOtherEnds) {
  const struct {
    std::string text;
    bool memory;
    bool stack = false;
  } cases[] = {
      {"\n<--- JS stacktrace --->\n\nFATAL ERROR: Reached heap limit Allocation failed - "
       "JavaScript heap out of memory\n----- Native stack trace -----\n 1: 0xb78db3 "
       "node::OOMErrorHandler\n 2: 0xee8300 v8::Utils::ReportOOMFailure\n",
       true},
      {"\n#\n# Fatal process out of memory: Zone\n#\n", true},
      // A regular expression compiled where the stack has no room left.
      {"\n<--- JS stacktrace --->\n\nFATAL ERROR: RegExpCompiler Allocation failed - process out "
       "of memory\n----- Native stack trace -----\n",
       false, true},
      {"wasm-exec sidecar: request header too large\n", false},
      {"FATAL ERROR: Reached heap limit\nFATAL ERROR: v8::ToLocalChecked Empty MaybeLocal\n",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    SidecarStderr err;
    err.feed(c.text);
    err.finish();
    EXPECT_EQ(err.told_of_memory(), c.memory) << c.text;
    EXPECT_EQ(err.told_of_stack(), c.stack) << c.text;
  }
}

}  // namespace
}  // namespace qm::wasm
