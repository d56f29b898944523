// A project's SKILL.md is outside text: its front matter must never crash
// the reader, and whatever it reads must render and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "skills/library.h"
#include "tools/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto meta = qm::skills::parse_skill_front_matter(text);
  // The file reader refuses invalid UTF-8 before the front matter is parsed.
  if (!qm::tools::is_valid_utf8(text)) return 0;
  if (!meta || !qm::skills::is_valid_skill_name(meta->name)) return 0;
  auto rendered = qm::skills::render_skill_file(*meta, "body");
  if (!rendered) __builtin_trap();
  const size_t close = rendered->find("\n---\n", 4);
  if (close == std::string::npos) __builtin_trap();
  auto again = qm::skills::parse_skill_front_matter(rendered->substr(4, close - 4));
  if (!again || !(*again == *meta)) {
    fprintf(stderr, "INPUT[%s]\nRENDERED[%s]\n", text.c_str(), rendered->c_str());
    __builtin_trap();
  }
  return 0;
}
