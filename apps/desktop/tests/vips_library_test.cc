// libvips opened when first used: the program's own name for it opens with
// every call found and starts; a name that is not there, or a library
// without the calls, gives nothing.
#include "desktop/projects/vips_library.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::desktop {
namespace {

TEST(VipsLibrary, OpensByItsOwnNameAndRefusesOthers) {
  struct Case {
    const char* name;
    std::string library;
    bool opens;
  };
  const Case cases[] = {
      {"the name the headers give", vips_library_name(), true},
      {"a library that is not there", "libvips-missing.so.0", false},
      {"a library without the calls", "libz.so.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calls = open_vips(c.library);
    ASSERT_EQ(calls.has_value(), c.opens);
    if (!calls) continue;
    for (const void* call :
         {reinterpret_cast<const void*>(calls->version), reinterpret_cast<const void*>(calls->init),
          reinterpret_cast<const void*>(calls->pngsave_buffer),
          reinterpret_cast<const void*>(calls->bandjoin_const1)}) {
      EXPECT_NE(call, nullptr);
    }
  }
}

TEST(VipsLibrary, StartsOnceOnFirstUse) {
  const VipsCalls* first = vips_calls();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vips_calls(), first);
  // Started: the library answers with its version, the headers' one.
  EXPECT_EQ(first->version(0), VIPS_MAJOR_VERSION);
}

}  // namespace
}  // namespace qm::desktop
