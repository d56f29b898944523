/*
 * Checks what the instrumenting pass does to WebAssembly modules: metering fuel, capping memory
 * and table growth, and refusing what it cannot rewrite. The tests of behaviour pass a guest
 * through `instrumented`, then hand the bytes to `call`, which runs a space-separated list of
 * exports in node and returns the JSON it prints. There `results` and `fuel` hold an entry per
 * call, in the order of the list, and `cap_hit` one per instance. Other checks validate the
 * rewritten bytes, read their table section, or compare the error of a refused module.
 */
#include "wasm-exec/instrument.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "test_files.h"
#include "wasm-exec/wasm_binary.h"
#include "wasm-exec/wasm_module.h"

namespace qm::wasm {
namespace {

using testing::guest;

// A refused module fails the test but does not stop it: the caller goes on with an empty string,
// so later failures in the same test may only follow from this one.
std::string instrumented(const std::string& module, InstrumentOptions options = {}) {
  auto out = instrument_module(module, options);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? *out : std::string();
}

// Runs calls on an instrumented module in V8; see call_export.cjs.
nlohmann::json call(const std::string& module, std::uint64_t fuel, const std::string& calls) {
  testing::TempFile file(module);
  auto r = testing::run_command("node " + std::string(QM_NODE_CALL) + " " + file.path() + " " +
                                std::to_string(fuel) + " " + calls);
  EXPECT_EQ(r.status, 0) << r.output;
  // The answer is the last line; an older node may warn before it.
  std::string last = r.output;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // With no newline left, rfind gives npos and the whole output is the answer; otherwise the
  // answer starts one past the last newline. "warn\n{}" has its newline at 4, so the text from 5
  // on is taken. The trailing newlines must be gone first, or this would pick an empty line.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  // Exceptions are off, so text that is not JSON comes back as a discarded value instead of
  // throwing here.
  return nlohmann::json::parse(last, nullptr, false);
}

TEST(Instrument, EveryInstrumentedGuestValidates) {
  std::vector<std::string> modules = {guest("loop"), guest("grow"), guest("table"),
                                      guest("features"), guest("dispatch")};
  // This module is tested only where its file exists; without it the test still passes on the
  // guests alone.
  if (std::filesystem::exists(QM_FILE_GUARD_WASM))
    modules.push_back(testing::read_file(QM_FILE_GUARD_WASM));
  for (const auto& module : modules) {
    // The untouched module has to validate first, so that a failure after the pass can be laid to
    // the pass.
    ASSERT_EQ(testing::validate(module).status, 0);
    auto r = testing::validate(instrumented(module));
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

TEST(Instrument, LaterProposalsRunUnchangedUnderThePass) {
  // Twelve calls, twelve results, matched by position: `bulk` gives the null, `tail:21` the second
  // 42, `globals` the string "7". A call added in the middle needs its result at the same place.
  auto j = call(instrumented(guest("features")), 1'000'000,
                "simd bulk refs catches delegates tail:21 atomic sat:3 globals select_t:0 "
                "table_ops branches:1");
  EXPECT_EQ(j["results"],
            nlohmann::json::parse(R"([2, null, 42, 5, 10, 42, 67305985, 3, "7", 2, 3, 1])"))
      << j.dump();
}

// The short and the endless calls share one small budget, and the whole list runs twice in one
// node process. Each call has to start with full fuel again: round one ends with a call that
// overdraws it, yet `spin:10` at the head of round two must finish with fuel left.
TEST(Instrument, FuelEndsLoopsAndRecursionAndIsTheSameEveryRun) {
  const struct {
    const char* call;
    bool ends_for_fuel;
  } cases[] = {
      {"spin:10", false},      {"spin:1000000", true},   {"forever", true},
      {"recurse:50", false},   {"recurse:100000", true}, {"calls:10", false},
      {"calls:1000000", true}, {"tail:10", false},       {"tail:1000000", true},
      {"throws:3", false},     {"throws:1000000", true},
  };
  constexpr long long kFuel = 5000;
  std::string calls;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) calls += std::string(" ") + c.call;
  auto j = call(instrumented(guest("loop")), kFuel, calls);
  const std::size_t n = std::size(cases);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    // Call i of the second round sits n entries later: with 11 cases, `spin:10` is at 0 and again
    // at 11.
    EXPECT_EQ(j["results"][i], j["results"][i + n]) << c.call;
    EXPECT_EQ(j["fuel"][i], j["fuel"][i + n]) << c.call;
    // The fuel left arrives as a JSON string, hence the stoll.
    const auto remaining = std::stoll(j["fuel"][i].get<std::string>());
    const std::string result = j["results"][i].dump();
    if (c.ends_for_fuel) {
      // Running out shows as a negative remainder together with an unreachable trap. Exactly zero
      // still counts as finished, which is why the other branch accepts it.
      EXPECT_LT(remaining, 0) << c.call;
      EXPECT_NE(result.find("trap: unreachable"), std::string::npos) << result;
    } else {
      EXPECT_GE(remaining, 0) << c.call;
      // Some fuel must have gone; without this a pass that charged nothing would satisfy the short
      // cases.
      EXPECT_LT(remaining, kFuel) << c.call;
      EXPECT_EQ(result.find("trap"), std::string::npos) << result;
    }
  }
}

// A body keeps its fuel in a local between calls; the amounts charged are
// those of charging the global every time, call for call, whether the fuel
// passes through calls, tail calls, throws or returns.
TEST(Instrument, FuelKeptInLocalsIsSpentExactlyAsOnTheGlobal) {
  const struct {
    const char* module;
    const char* calls;
  } cases[] = {
      {"loop", "spin:10 recurse:50 calls:20 tail:30 throws:4 spin:100000"},
      {"dispatch", "cheap:100 skipped:100 taken:100 costly:5"},
      {"features",
       "simd bulk refs catches delegates tail:21 atomic sat:3 globals select_t:0 table_ops "
       "branches:1"},
  };
  for (const auto& c : cases) {
    // Fuel in locals is the default, so only this side of the comparison sets the option.
    InstrumentOptions in_globals;
    in_globals.fuel_in_locals = false;
    const auto local = call(instrumented(guest(c.module)), 1'000'000, c.calls);
    const auto global = call(instrumented(guest(c.module), in_globals), 1'000'000, c.calls);
    EXPECT_EQ(local["results"], global["results"]) << c.module;
    EXPECT_EQ(local["fuel"], global["fuel"]) << c.module;
    // and the option does change the rewrite.
    EXPECT_NE(instrumented(guest(c.module)), instrumented(guest(c.module), in_globals)) << c.module;
  }
}

// Compares the fuel left, not the fuel spent: the call with fewer turns must have more remaining,
// so the shorter call stands on the left of each comparison.
TEST(Instrument, MoreWorkCostsMoreFuel) {
  auto j = call(instrumented(guest("loop")), 1'000'000, "spin:10 spin:100 recurse:10 recurse:100");
  std::vector<long long> left;
  for (const auto& f : j["fuel"]) left.push_back(std::stoll(f.get<std::string>()));
  ASSERT_EQ(left.size(), 4u) << j.dump();
  EXPECT_GT(left[0], left[1]);
  EXPECT_GT(left[2], left[3]);
}

// An interpreter's dispatch loop holds every opcode's arm in one loop body;
// charging the whole body per turn would bill every arm for each opcode.
TEST(Instrument, FuelPaysForTheArmThatRunsNotForEveryArm) {
  constexpr long long kFuel = 1'000'000;
  const struct {
    const char* cheap;
    const char* costly;
  } cases[] = {
      {"cheap", "costly"},   // every arm leaves with a branch
      {"skipped", "taken"},  // the switch alone jumps past the costly arm
  };
  for (const auto& c : cases) {
    auto j = call(instrumented(guest("dispatch")), kFuel,
                  std::string(c.cheap) + ":100 " + c.costly + ":100");
    ASSERT_EQ(j["fuel"].size(), 2u) << j.dump();
    const long long cheap = kFuel - std::stoll(j["fuel"][0].get<std::string>());
    const long long costly = kFuel - std::stoll(j["fuel"][1].get<std::string>());
    // The costly arm alone is 160 instructions a turn.
    EXPECT_GE(costly, 100 * 160) << c.costly;
    // If costly spends 16000 over its 100 turns, cheap must stay under 4000, or 40 a turn. Billing
    // every arm on each turn would bring the two close together and fail here.
    EXPECT_LT(cheap * 4, costly) << c.cheap << ": " << cheap << " against " << costly;
  }
  auto j = call(instrumented(guest("dispatch")), kFuel, "cheap:100 skipped:100 taken:100");
  // The results show that the calls took different paths: `skipped` adds up to 0 while `taken`
  // reaches 82000, so the gap in fuel comes from work really done or left out.
  EXPECT_EQ(j["results"], nlohmann::json::parse("[100, 0, 82000]")) << j.dump();
}

// Charging at the headers only bills a loop's turn for all of its arms:
// never less than the arm that ran, the same results, and fuel still ends
// every loop, recursion and tail call.
TEST(Instrument, FuelChargedAtHeadersOnlyNeverBillsLessAndStillEndsLoops) {
  InstrumentOptions headers_only;
  headers_only.charge_headers_only = true;
  const struct {
    const char* module;
    const char* calls;
  } cases[] = {
      {"loop", "spin:10 recurse:50 calls:20 tail:30 throws:4 spin:1000"},
      {"dispatch", "cheap:100 skipped:100 taken:100 costly:5"},
      {"features",
       "simd bulk refs catches delegates tail:21 atomic sat:3 globals select_t:0 table_ops "
       "branches:1"},
  };
  for (const auto& c : cases) {
    const auto exact = call(instrumented(guest(c.module)), 1'000'000, c.calls);
    const auto coarse = call(instrumented(guest(c.module), headers_only), 1'000'000, c.calls);
    EXPECT_EQ(coarse["results"], exact["results"]) << c.module;
    ASSERT_EQ(coarse["fuel"].size(), exact["fuel"].size()) << coarse.dump();
    for (std::size_t i = 0; i < exact["fuel"].size(); ++i) {
      // Less fuel left means more was billed, so the coarse remainder may equal the exact one but
      // not exceed it.
      EXPECT_LE(std::stoll(coarse["fuel"][i].get<std::string>()),
                std::stoll(exact["fuel"][i].get<std::string>()))
          << c.module << " call " << i;
    }
  }
  // The cheap arm pays for the costly one too.
  constexpr long long kFuel = 1'000'000;
  auto j = call(instrumented(guest("dispatch"), headers_only), kFuel, "cheap:100");
  // 100 turns at 160 instructions make 16000, the same floor the exact charging sets for the
  // costly arm, here reached by the cheap one.
  EXPECT_GE(kFuel - std::stoll(j["fuel"][0].get<std::string>()), 100 * 160) << j.dump();
  j = call(instrumented(guest("loop"), headers_only), 5000,
           "spin:1000000 forever recurse:100000 calls:1000000 tail:1000000 throws:1000000");
  // The bound is the number of calls in the list above; a call added there goes unchecked unless
  // it grows too.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_LT(std::stoll(j["fuel"][i].get<std::string>()), 0) << j.dump();
    EXPECT_NE(j["results"][i].dump().find("trap: unreachable"), std::string::npos) << j.dump();
  }
}

// The guest's memory starts at 1 page of 64 KiB and the default cap is 8192 pages, so growing by
// 8191 just fits. A successful grow returns the old size, a refused one -1 with the size
// unchanged. Growth asked for by JavaScript is stopped by the memory's own maximum and throws, and
// since no grow instruction of the guest ran, `cap_hit` stays 0.
TEST(Instrument, MemoryGrowsToTheCapExactlyAndNoFurther) {
  const struct {
    const char* calls;
    const char* results;
    bool cap_hit;
  } cases[] = {
      {"grow:8191 size", "[1, 8192]", false},                         // exactly 512 MiB
      {"grow:8191 grow:1 size grow:0", "[1, -1, 8192, 8192]", true},  // the flag stays set
      {"grow:9599 size", "[-1, 1]", true},                            // 600 MiB at once
      {"grow:-1", "[-1]", true},                                      // 4 GiB of pages
      {"js-grow:9000 size",
       R"(["trap: WebAssembly.Memory.grow(): Maximum memory size exceeded", 1])", false},
  };
  std::string calls;
  // `fresh` stands only between cases, giving each a new instance with its own memory and flag. It
  // adds no result of its own, but starts the next `cap_hit` entry.
  for (const auto& c : cases) calls += std::string(calls.empty() ? "" : " fresh ") + c.calls;
  auto j = call(instrumented(guest("grow")), 1'000'000, calls);
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto expected = nlohmann::json::parse(cases[i].results);
    // The results of all cases form one flat list, so each case takes as many as it expects: the
    // slices start at 0, 2, 6, 8 and 9. One wrong count would shift every case after it.
    const auto got = nlohmann::json(std::vector<nlohmann::json>(
        j["results"].begin() + at, j["results"].begin() + at + expected.size()));
    at += expected.size();
    EXPECT_EQ(got, expected) << cases[i].calls << ": " << j.dump();
    EXPECT_EQ(j["cap_hit"][i], cases[i].cap_hit ? 1 : 0) << cases[i].calls;
  }
}

// The declared maximum of the module's only table.
std::uint64_t table_maximum(const std::string& module) {
  // Returns 0 when the module cannot be read, has no table section, or declares no maximum; the
  // caps expected below are never 0, so none of these can pass for a right answer.
  auto m = read_module(module);
  if (!m.ok() || !m->find(SectionId::table)) return 0;
  ByteReader in(m->find(SectionId::table)->payload);
  std::uint32_t n = 0, min = 0, max = 0;
  std::uint8_t type = 0, flags = 0;
  // The reads follow the layout of the section, and each moves the reader on, so their order
  // matters. Bit 0 of the flags says whether a maximum follows the minimum; it is tested before
  // max is read.
  if (!in.u32(n) || !in.byte(type) || !in.byte(flags) || !in.u32(min) || !(flags & 1) ||
      !in.u32(max))
    return 0;
  return max;
}

// The table starts with 1 element. Under a cap of 100, growing by 100 would make 101 and is
// refused, growing by 99 returns the old size 1 and fills it, and one more is refused. The three
// calls share one instance, so their order counts.
TEST(Instrument, TablesDeclareTenMillionElementsAtMost) {
  EXPECT_EQ(table_maximum(instrumented(guest("table"))), 10'000'000u);
  InstrumentOptions small;
  small.table_cap = 100;
  const std::string module = instrumented(guest("table"), small);
  EXPECT_EQ(table_maximum(module), 100u);
  auto j = call(module, 1000, "grow_table:100 grow_table:99 grow_table:1");
  EXPECT_EQ(j["results"], nlohmann::json::parse("[-1, 1, -1]")) << j.dump();
}

// From 1 page the first grow reaches the cap of 2 and returns 1; the second is refused and leaves
// the size at 2. With no `fresh` in the list there is a single `cap_hit` entry.
TEST(Instrument, ASmallerMemoryCapIsKept) {
  InstrumentOptions options;
  options.memory_cap_bytes = 2 * kWasmPageBytes;
  auto j = call(instrumented(guest("grow"), options), 1000, "grow:1 grow:1 size");
  EXPECT_EQ(j["results"], nlohmann::json::parse("[1, -1, 2]")) << j.dump();
  EXPECT_EQ(j["cap_hit"], nlohmann::json::parse("[1]"));
}

std::string module_of(const std::string& sections) {
  // The length is given because the header starts with a zero byte: taken as a C string it would
  // be empty. The cases below pass their lengths for the same reason, so a changed byte string
  // needs its count changed too.
  return std::string("\0asm\x01\0\0\0", 8) + sections;
}

// Each module is built by hand to break one rule, and the whole sentence is compared. Byte
// positions count from the first instruction, after the local declarations: in the body 00 fb 00
// 0b, fb is 251 at byte 0. The 9000 pages are a8 46 in LEB128, 40 + 70 * 128, above the default
// cap of 8192. In the body cut short, 80 promises another byte of the constant that never comes.
TEST(Instrument, RefusesWhatItCannotRewriteWithASentence) {
  const struct {
    std::string module;
    std::string error;
  } cases[] = {
      {"garbage", "not a WebAssembly module (no magic number)"},
      // A 64-bit memory.
      {module_of(std::string("\x05\x03\x01\x04\x01", 5)), "64-bit memories are not supported"},
      // Two memories.
      {module_of(std::string("\x05\x05\x02\x00\x01\x00\x01", 7)),
       "modules with more than one memory are not supported"},
      // A memory starting at 9000 pages.
      {module_of(std::string("\x05\x04\x01\x00\xa8\x46", 6)),
       "the module's memory starts above its cap"},
      // A function whose body uses a garbage-collection instruction.
      {module_of(std::string("\x01\x04\x01\x60\x00\x00"
                             "\x03\x02\x01\x00"
                             "\x0a\x06\x01\x04\x00\xfb\x00\x0b",
                             18)),
       "function 0: unsupported instruction 251 at byte 0"},
      // A body with code after its end.
      {module_of(std::string("\x01\x04\x01\x60\x00\x00"
                             "\x03\x02\x01\x00"
                             "\x0a\x06\x01\x04\x00\x0b\x01\x0b",
                             18)),
       "function 0: code after the end of a function"},
      // A body cut short.
      {module_of(std::string("\x01\x04\x01\x60\x00\x00"
                             "\x03\x02\x01\x00"
                             "\x0a\x05\x01\x03\x00\x41\x80",
                             17)),
       "function 0: malformed instruction at byte 0"},
      // An export already named like the fuel global.
      {module_of(std::string("\x07\x11\x01\x0dquenmoor_fuel\x02\x00", 19)),
       "the module already exports quenmoor_fuel"},
  };
  for (const auto& c : cases) {
    auto out = instrument_module(c.module, {});
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace qm::wasm
