/*
 * Splits a WebAssembly module into its sections and joins them again, leaving the payloads
 * uninterpreted apart from the names of custom sections. read_module enforces the order given by
 * section_order, and find_or_insert keeps to it when a section is added. write_module writes the
 * list as it stands and checks nothing, so code that edits the list directly must keep the order
 * itself.
 */
#include "wasm-exec/wasm_module.h"

#include <algorithm>

#include "wasm-exec/wasm_binary.h"

namespace qm::wasm {
namespace {

// The length is given because the text begins with a zero byte, where a plain C string would end.
constexpr std::string_view kMagic{"\0asm\x01\0\0\0", 8};

std::string at(std::string_view what, std::size_t offset) {
  return std::string(what) + " at byte " + std::to_string(offset);
}

}  // namespace

// The tag section of exception handling sits between memory and global, and
// data count between element and code.
int section_order(SectionId id) {
  switch (id) {
    case SectionId::type:
      return 1;
    case SectionId::import:
      return 2;
    case SectionId::function:
      return 3;
    case SectionId::table:
      return 4;
    case SectionId::memory:
      return 5;
    case SectionId::tag:
      return 6;
    case SectionId::global:
      return 7;
    case SectionId::export_:
      return 8;
    case SectionId::start:
      return 9;
    case SectionId::element:
      return 10;
    case SectionId::data_count:
      return 11;
    case SectionId::code:
      return 12;
    case SectionId::data:
      return 13;
    case SectionId::custom:
      // Custom sections may stand anywhere, so they have no rank; callers test for them before
      // comparing.
      return 0;
  }
  return 0;
}

Section* Module::find(SectionId id) {
  for (auto& s : sections)
    if (s.id == id) return &s;
  return nullptr;
}

const Section* Module::find(SectionId id) const {
  for (const auto& s : sections)
    if (s.id == id) return &s;
  return nullptr;
}

Section& Module::find_or_insert(SectionId id) {
  if (Section* s = find(id)) return *s;
  const int order = section_order(id);
  // Custom sections are passed over in the search. Adding an import section to type, custom, code
  // puts it between custom and code; with nothing of higher rank it goes last.
  auto place = std::find_if(sections.begin(), sections.end(), [&](const Section& s) {
    return s.id != SectionId::custom && section_order(s.id) > order;
  });
  Section fresh;
  fresh.id = id;
  return *sections.insert(place, std::move(fresh));
}

Result<Module> read_module(std::string_view bytes) {
  if (bytes.size() > kMaxModuleBytes)
    return Err(std::string("the module is larger than ") + std::to_string(kMaxModuleBytes) +
               " bytes");
  // The length test comes first, so the substr calls below stay within the bytes.
  if (bytes.size() < kMagic.size() || bytes.substr(0, 4) != kMagic.substr(0, 4))
    return Err(std::string("not a WebAssembly module (no magic number)"));
  if (bytes.substr(4, 4) != kMagic.substr(4, 4))
    return Err(std::string("unsupported WebAssembly binary version"));
  ByteReader in(bytes.substr(kMagic.size()));
  Module module;
  int last_order = 0;
  while (!in.at_end()) {
    // Errors count from the start of the module, so the 8 header bytes the reader never sees are
    // added back.
    const std::size_t start = kMagic.size() + in.position();
    std::uint8_t id = 0;
    std::uint32_t size = 0;
    std::string_view payload;
    if (!in.byte(id) || !in.u32(size) || !in.bytes(size, payload))
      return Err(at("truncated section", start));
    if (id > static_cast<std::uint8_t>(SectionId::tag))
      return Err(at("unknown section id " + std::to_string(id), start));
    Section section;
    section.id = static_cast<SectionId>(id);
    if (section.id == SectionId::custom) {
      // A reader over the payload alone keeps a name's length from reaching into the next section.
      ByteReader name_reader(payload);
      std::string_view name;
      if (!name_reader.name(name)) return Err(at("malformed custom section name", start));
      section.custom_name = std::string(name);
      section.payload = std::string(payload.substr(name_reader.position()));
    } else {
      const int order = section_order(section.id);
      // Equality catches a repeat: a second type section has 1 <= 1. Custom sections leave
      // last_order alone and may repeat.
      if (order <= last_order) return Err(at("section out of order or repeated", start));
      last_order = order;
      section.payload = std::string(payload);
    }
    module.sections.push_back(std::move(section));
  }
  return module;
}

std::string write_module(const Module& module) {
  std::string out(kMagic);
  for (const auto& s : module.sections) {
    out.push_back(static_cast<char>(s.id));
    if (s.id == SectionId::custom) {
      std::string body;
      // The name goes into the body first because the section's size must cover it.
      write_name(body, s.custom_name);
      body += s.payload;
      write_u32(out, static_cast<std::uint32_t>(body.size()));
      out += body;
    } else {
      // Sizes are encoded afresh in the shortest form, so a module read with padded sizes comes
      // out with fewer bytes.
      write_u32(out, static_cast<std::uint32_t>(s.payload.size()));
      out += s.payload;
    }
  }
  return out;
}

}  // namespace qm::wasm
