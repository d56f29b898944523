// The guest instrumentation pass: rewrites a WebAssembly module so that it
// meters itself and keeps within the sandbox's caps, whatever engine runs it.
//
// - Fuel: a mutable i64 global, exported as `kFuelExport`, is charged at
//   every function entry and every loop header with the number of
//   instructions that the function's straight-line part or the loop's body
//   holds (at least 1). When the charge would take it below zero the guest
//   traps with `unreachable` and the global is left negative: that negative
//   value is the mark of a run stopped for fuel. The remainder is the
//   global's value. Every unbounded execution passes a function entry or a
//   loop header, so no guest runs without paying. While a body runs, its
//   fuel lives in a local of its own: it is read from the global at entry,
//   after every call and at a catch, and written back before every call,
//   return, throw, tail call, `unreachable` and charge that traps, so the
//   global is right whenever other code can see it. A trap of the engine's
//   own (out of bounds, division by zero) leaves it at the last write-back.
//   Bodies with `try_table`, and modules whose types are not all plain
//   function types, charge the global directly.
// - Memory: every `memory.grow` becomes a call to an added function that
//   refuses (answers -1) growth beyond the cap and then sets the i32 global
//   exported as `kMemoryCapHitExport` to 1; it is never reset.
// - Maxima: every memory and table, defined or imported, declares a maximum
//   no larger than the caps, so the engine refuses growth asked for from the
//   host side too.
//
// The pass only appends types, functions, globals and exports, so no index
// of the original module moves. Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::wasm {

inline constexpr std::string_view kFuelExport = "quenmoor_fuel";
inline constexpr std::string_view kMemoryCapHitExport = "quenmoor_memory_cap_hit";

inline constexpr std::uint64_t kWasmPageBytes = 65536;

struct InstrumentOptions {
  // The fuel global's initial value; the host may set it again before a call.
  std::uint64_t fuel = 0;
  // At most 4 GiB, a multiple of the page size.
  std::uint64_t memory_cap_bytes = 536'870'912;
  std::uint32_t table_cap = 10'000'000;
  // Each body keeps the fuel in a local of its own between calls (see
  // above); false charges the global at every charge, the same amounts.
  bool fuel_in_locals = true;
  // Charges only at function entries and loop headers, each paying for
  // every instruction that can run before the next one, on whichever path:
  // no charges in the arms of a hot loop, at the price of billing all of a
  // body's arms for the one that runs. For a guest whose deadline binds long
  // before its fuel (the file checker); an interpreter's dispatch loop would
  // pay for every opcode's arm at each opcode.
  bool charge_headers_only = false;
};

// The instrumented module's bytes, or a sentence saying why the module can't
// be instrumented (malformed, a 64-bit or second memory, a memory or table
// whose minimum is already above its cap, an instruction the pass does not
// know, an export name the pass needs already taken).
Result<std::string> instrument_module(std::string_view module_bytes,
                                      const InstrumentOptions& options);

}  // namespace qm::wasm
