// A WebAssembly module as its list of sections, read from and written back
// to the binary format. The reader checks the frame (magic, version, section
// ids, sizes, the order of the known sections, custom section names) and
// keeps every payload as it came, so reading then writing an unchanged module
// gives its bytes back. What a section holds is read by whoever changes it.
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::wasm {

// The largest module accepted: well above the interpreter module we ship
// (tens of MiB) and far below what would strain the host.
inline constexpr std::size_t kMaxModuleBytes = 256u * 1024 * 1024;

enum class SectionId : std::uint8_t {
  custom = 0,
  type = 1,
  import = 2,
  function = 3,
  table = 4,
  memory = 5,
  global = 6,
  export_ = 7,
  start = 8,
  element = 9,
  code = 10,
  data = 11,
  data_count = 12,
  tag = 13,
};

struct Section {
  SectionId id = SectionId::custom;
  std::string custom_name;  // only for custom sections
  std::string payload;      // for custom sections: what follows the name
};

struct Module {
  std::vector<Section> sections;

  // The first section with this id, or null.
  Section* find(SectionId id);
  const Section* find(SectionId id) const;
  // The section with this id, inserted empty at its place in the order when
  // the module has none. Not for custom sections.
  Section& find_or_insert(SectionId id);
};

// Where a known section stands in the required order (custom sections may
// stand anywhere and have none).
int section_order(SectionId id);

// Reads a module; fails with a sentence naming the first fault and its byte
// offset. Never reads past `bytes`.
Result<Module> read_module(std::string_view bytes);

// Writes a module in the binary format.
std::string write_module(const Module& module);

}  // namespace qm::wasm
