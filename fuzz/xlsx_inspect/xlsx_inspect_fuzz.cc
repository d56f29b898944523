// Every workbook a script produces is outside bytes: inspection must never
// crash whatever the package claims, and what it accepts is the stored form
// itself, so inspecting it again (parse, rules, file guard) must accept it
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xlsx/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto accepted = qm::xlsx::inspect_workbook(bytes);
  if (!accepted) return 0;
  auto again = qm::xlsx::inspect_workbook(*accepted);
  if (!again || *again != *accepted) __builtin_trap();
  return 0;
}
