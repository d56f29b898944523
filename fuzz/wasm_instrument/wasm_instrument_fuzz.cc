// Guest modules are untrusted bytes: the module reader and the
// instrumentation pass must never crash on any of them, and whatever the
// pass writes must read back as a module.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wasm-exec/instrument.h"
#include "wasm-exec/wasm_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto module = qm::wasm::read_module(bytes);
  if (module.ok()) {
    // Padded LEB128 sizes come back minimal, so compare the second writing.
    const std::string written = qm::wasm::write_module(*module);
    auto again = qm::wasm::read_module(written);
    if (!again.ok() || qm::wasm::write_module(*again) != written) __builtin_trap();
  }
  qm::wasm::InstrumentOptions options;
  options.fuel = 1000;
  auto out = qm::wasm::instrument_module(bytes, options);
  if (out.ok() && !qm::wasm::read_module(*out).ok()) __builtin_trap();
  return 0;
}
