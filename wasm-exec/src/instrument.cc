#include "wasm-exec/instrument.h"

#include <algorithm>
#include <vector>

#include "instructions.h"
#include "wasm-exec/wasm_binary.h"
#include "wasm-exec/wasm_module.h"

namespace qm::wasm {
namespace {

using namespace std::string_view_literals;

constexpr std::uint8_t kI32 = 0x7f;
constexpr std::uint8_t kI64 = 0x7e;

struct Error {
  std::string text;
};

// What the rewrite needs to know of the module before it touches any code.
struct Layout {
  std::uint32_t imported_functions = 0;
  std::uint32_t defined_functions = 0;
  std::uint32_t imported_globals = 0;
  std::uint32_t defined_globals = 0;
  std::uint32_t types = 0;
  std::uint32_t memories = 0;  // imported and defined
  std::uint32_t fuel_global = 0;
  std::uint32_t cap_hit_global = 0;
  std::uint32_t grow_function = 0;
  std::uint32_t grow_type = 0;
  // The parameter count of each function type, and the type of each defined
  // function; `params_known` is false when a type is not a plain function
  // type, and every body then charges the global itself.
  std::vector<std::uint32_t> type_params;
  std::vector<std::uint32_t> function_types;
  bool params_known = true;
};

// V8 refuses a function with more locals than this; one that would pass it
// with the fuel's local charges the global instead.
inline constexpr std::uint64_t kMaxLocals = 50'000;

// --- limits -------------------------------------------------------------

bool rewrite_limits(ByteReader& in, std::string& out, std::uint64_t cap, std::string_view what,
                    std::string& error) {
  std::uint8_t flags = 0;
  if (!in.byte(flags)) return (error = "truncated " + std::string(what) + " limits", false);
  if (flags & 0x04)
    return (error = what == "memory" ? "64-bit memories are not supported"
                                     : "64-bit tables are not supported",
            false);
  if (flags > 0x03) return (error = "malformed " + std::string(what) + " limits", false);
  std::uint32_t min = 0, max = 0;
  if (!in.u32(min)) return (error = "truncated " + std::string(what) + " limits", false);
  const bool has_max = flags & 0x01;
  if (has_max && !in.u32(max)) return (error = "truncated " + std::string(what) + " limits", false);
  if (min > cap)
    return (error = "the module's " + std::string(what) + " starts above its cap", false);
  const std::uint64_t new_max = has_max ? std::min<std::uint64_t>(max, cap) : cap;
  out.push_back(static_cast<char>(flags | 0x01));
  write_u32(out, min);
  write_u32(out, static_cast<std::uint32_t>(new_max));
  return true;
}

// A constant expression runs to its `end`; it is copied as it is.
bool skip_const_expr(ByteReader& in, std::string& error) {
  Instruction ins;
  int depth = 0;
  while (read_instruction(in, ins, error)) {
    if (ins.shape == Shape::block_start || ins.shape == Shape::loop_start) ++depth;
    if (ins.shape == Shape::end && depth-- == 0) return true;
  }
  return false;
}

// --- the sections before the code ---------------------------------------

Result<void, Error> read_types(const Module& m, Layout& layout) {
  const Section* s = m.find(SectionId::type);
  if (!s) return {};
  ByteReader in(s->payload);
  if (!in.count(layout.types)) return Err(Error{"malformed type section"});
  for (std::uint32_t i = 0; i < layout.types && layout.params_known; ++i) {
    std::uint8_t form = 0;
    std::uint32_t params = 0, results = 0;
    if (!in.byte(form) || form != 0x60 || !in.count(params)) {
      layout.params_known = false;
      break;
    }
    for (std::uint32_t p = 0; p < params && layout.params_known; ++p)
      layout.params_known = read_value_type(in);
    if (!layout.params_known || !in.count(results)) {
      layout.params_known = false;
      break;
    }
    for (std::uint32_t r = 0; r < results && layout.params_known; ++r)
      layout.params_known = read_value_type(in);
    layout.type_params.push_back(params);
  }
  return {};
}

Result<void, Error> rewrite_imports(Module& m, Layout& layout, const InstrumentOptions& opt) {
  Section* s = m.find(SectionId::import);
  if (!s) return {};
  ByteReader in(s->payload);
  std::uint32_t n = 0;
  if (!in.count(n, 3)) return Err(Error{"malformed import section"});
  std::string out;
  write_u32(out, n);
  std::string error;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t from = in.position();
    std::string_view module_name, field;
    std::uint8_t kind = 0;
    if (!in.name(module_name) || !in.name(field) || !in.byte(kind))
      return Err(Error{"malformed import section"});
    out += in.span_from(from);
    const std::size_t desc = in.position();
    std::uint32_t index = 0;
    std::uint8_t b = 0;
    switch (kind) {
      case 0:  // function
        if (!in.u32(index)) return Err(Error{"malformed import section"});
        ++layout.imported_functions;
        out += in.span_from(desc);
        break;
      case 1:  // table
        if (!read_value_type(in)) return Err(Error{"malformed import section"});
        out += in.span_from(desc);
        if (!rewrite_limits(in, out, opt.table_cap, "table", error)) return Err(Error{error});
        break;
      case 2:  // memory
        if (!rewrite_limits(in, out, opt.memory_cap_bytes / kWasmPageBytes, "memory", error))
          return Err(Error{error});
        ++layout.memories;
        break;
      case 3:  // global
        if (!read_value_type(in) || !in.byte(b)) return Err(Error{"malformed import section"});
        ++layout.imported_globals;
        out += in.span_from(desc);
        break;
      case 4:  // tag
        if (!in.byte(b) || !in.u32(index)) return Err(Error{"malformed import section"});
        out += in.span_from(desc);
        break;
      default:
        return Err(Error{"malformed import section"});
    }
  }
  if (!in.at_end()) return Err(Error{"malformed import section"});
  s->payload = std::move(out);
  return {};
}

Result<void, Error> read_functions(const Module& m, Layout& layout) {
  const Section* s = m.find(SectionId::function);
  if (!s) return {};
  ByteReader in(s->payload);
  if (!in.count(layout.defined_functions)) return Err(Error{"malformed function section"});
  for (std::uint32_t i = 0; i < layout.defined_functions; ++i) {
    std::uint32_t type = 0;
    if (!in.u32(type)) return Err(Error{"malformed function section"});
    layout.function_types.push_back(type);
  }
  return {};
}

Result<void, Error> rewrite_tables(Module& m, const InstrumentOptions& opt) {
  Section* s = m.find(SectionId::table);
  if (!s) return {};
  ByteReader in(s->payload);
  std::uint32_t n = 0;
  if (!in.count(n, 2)) return Err(Error{"malformed table section"});
  std::string out;
  write_u32(out, n);
  std::string error;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t b = 0;
    bool with_init = false;
    if (in.peek(b) && b == 0x40) {  // a table with an initialiser
      std::uint8_t zero = 0;
      if (!in.byte(b) || !in.byte(zero) || zero != 0) return Err(Error{"malformed table section"});
      out += "\x40";
      out.push_back('\0');
      with_init = true;
    }
    const std::size_t from = in.position();
    if (!read_value_type(in)) return Err(Error{"malformed table section"});
    out += in.span_from(from);
    if (!rewrite_limits(in, out, opt.table_cap, "table", error)) return Err(Error{error});
    if (with_init) {
      const std::size_t expr = in.position();
      if (!skip_const_expr(in, error)) return Err(Error{"malformed table section: " + error});
      out += in.span_from(expr);
    }
  }
  if (!in.at_end()) return Err(Error{"malformed table section"});
  s->payload = std::move(out);
  return {};
}

Result<void, Error> rewrite_memories(Module& m, Layout& layout, const InstrumentOptions& opt) {
  Section* s = m.find(SectionId::memory);
  if (s) {
    ByteReader in(s->payload);
    std::uint32_t n = 0;
    if (!in.count(n, 2)) return Err(Error{"malformed memory section"});
    std::string out;
    write_u32(out, n);
    std::string error;
    for (std::uint32_t i = 0; i < n; ++i)
      if (!rewrite_limits(in, out, opt.memory_cap_bytes / kWasmPageBytes, "memory", error))
        return Err(Error{error});
    if (!in.at_end()) return Err(Error{"malformed memory section"});
    layout.memories += n;
    s->payload = std::move(out);
  }
  // One memory is all that memory.grow's rewrite handles; WASI commands and
  // the interpreter have exactly one.
  if (layout.memories > 1) return Err(Error{"modules with more than one memory are not supported"});
  return {};
}

Result<void, Error> append_globals(Module& m, Layout& layout, const InstrumentOptions& opt) {
  Section& s = m.find_or_insert(SectionId::global);
  std::string_view rest;
  if (!s.payload.empty()) {
    ByteReader in(s.payload);
    if (!in.count(layout.defined_globals, 3)) return Err(Error{"malformed global section"});
    rest = std::string_view(s.payload).substr(in.position());
  }
  layout.fuel_global = layout.imported_globals + layout.defined_globals;
  layout.cap_hit_global = layout.fuel_global + 1;
  std::string out;
  write_u32(out, layout.defined_globals + 2);
  out += rest;
  out.push_back(static_cast<char>(kI64));
  out.push_back(1);  // mutable
  out.push_back(0x42);
  write_s64(out, static_cast<std::int64_t>(opt.fuel));
  out.push_back(0x0b);
  out.push_back(static_cast<char>(kI32));
  out.push_back(1);
  out.push_back(0x41);
  out.push_back(0);
  out.push_back(0x0b);
  s.payload = std::move(out);
  return {};
}

Result<void, Error> append_exports(Module& m, const Layout& layout) {
  Section& s = m.find_or_insert(SectionId::export_);
  std::uint32_t n = 0;
  std::string_view rest;
  if (!s.payload.empty()) {
    ByteReader in(s.payload);
    if (!in.count(n, 3)) return Err(Error{"malformed export section"});
    const std::size_t from = in.position();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view name;
      std::uint8_t kind = 0;
      std::uint32_t index = 0;
      if (!in.name(name) || !in.byte(kind) || !in.u32(index))
        return Err(Error{"malformed export section"});
      if (name == kFuelExport || name == kMemoryCapHitExport)
        return Err(Error{"the module already exports " + std::string(name)});
    }
    if (!in.at_end()) return Err(Error{"malformed export section"});
    rest = std::string_view(s.payload).substr(from);
  }
  std::string out;
  write_u32(out, n + 2);
  out += rest;
  write_name(out, kFuelExport);
  out.push_back(3);
  write_u32(out, layout.fuel_global);
  write_name(out, kMemoryCapHitExport);
  out.push_back(3);
  write_u32(out, layout.cap_hit_global);
  s.payload = std::move(out);
  return {};
}

// --- code ------------------------------------------------------------------

// Where a body keeps its fuel while it runs. In a local, the charges between
// calls are register operations instead of loads and stores of the global;
// the global is then brought up to date before anything that leaves the
// function or may read it (calls, returns, throws, traps of the guest's own)
// and read again where control comes back from elsewhere (after a call, at
// a catch).
struct FuelHome {
  const Layout& layout;
  bool in_local = false;
  std::uint32_t local = 0;
};

void emit_global(std::string& out, std::uint8_t op, const Layout& layout) {
  out.push_back(static_cast<char>(op));
  write_u32(out, layout.fuel_global);
}

void emit_local(std::string& out, std::uint8_t op, std::uint32_t local) {
  out.push_back(static_cast<char>(op));
  write_u32(out, local);
}

// local.get F; global.set fuel
void emit_write_back(std::string& out, const FuelHome& home) {
  if (!home.in_local) return;
  emit_local(out, 0x20, home.local);
  emit_global(out, 0x24, home.layout);
}

// global.get fuel; local.set F
void emit_reload(std::string& out, const FuelHome& home) {
  if (!home.in_local) return;
  emit_global(out, 0x23, home.layout);
  emit_local(out, 0x21, home.local);
}

// Charges `cost` and traps when the fuel would go below zero, with the
// global holding the negative remainder:
//   global.get fuel; i64.const cost; i64.sub; global.set fuel
//   global.get fuel; i64.const 0; i64.lt_s; if; unreachable; end
// or, with the fuel in local F:
//   local.get F; i64.const cost; i64.sub; local.tee F
//   i64.const 0; i64.lt_s; if; local.get F; global.set fuel; unreachable; end
void emit_charge(std::string& out, const FuelHome& home, std::uint64_t cost) {
  if (home.in_local) {
    emit_local(out, 0x20, home.local);
  } else {
    emit_global(out, 0x23, home.layout);
  }
  out.push_back(0x42);
  write_s64(out, static_cast<std::int64_t>(cost));
  out.push_back(0x7d);
  if (home.in_local) {
    emit_local(out, 0x22, home.local);
  } else {
    emit_global(out, 0x24, home.layout);
    emit_global(out, 0x23, home.layout);
  }
  out.push_back(0x42);
  out.push_back(0);
  out.push_back(0x53);
  out.push_back(0x04);
  out.push_back(0x40);
  emit_write_back(out, home);
  out.push_back(0x00);
  out.push_back(0x0b);
}

// call, call_indirect and call_ref: the callee runs on the same fuel and
// control comes back here.
bool is_returning_call(const Instruction& ins) {
  return ins.opcode == 0x10 || ins.opcode == 0x11 || ins.opcode == 0x14;
}

// Instructions after which control comes back from code that may have
// spent fuel: calls that return here, and the catch arms of `try`.
bool returns_from_elsewhere(const Instruction& ins) {
  return is_returning_call(ins) || ins.opcode == 0x07 || ins.opcode == 0x19;  // catch, catch_all
}

// Instructions before which the global must hold the fuel: whatever runs
// next (a callee, the host after the guest's own trap) reads it.
bool hands_fuel_on(const Instruction& ins) {
  return is_returning_call(ins) || ins.opcode == 0x00;  // unreachable
}

// A stretch of code that runs from start to end whenever it is entered: the
// function's entry, a loop's header, an arm (then, else, catch) or the
// continuation after a block's end.
struct Segment {
  std::uint64_t cost = 0;
  std::size_t parent = 0;  // the segment that always runs before this one
  bool fixed = false;      // the entry and loop headers always pay themselves
  // A continuation after a block that nothing inside leaves early (no
  // branch past its end, return or throw): whenever its parent runs, it runs
  // too, unless the guest traps.
  bool certain = false;
  bool charged = true;  // false: folded into its parent's charge
};

// A segment cheaper than its own charge is paid in advance by its parent:
// never less fuel than the guest used, a little more on paths that skip it.
// A certain continuation is paid in advance whatever its size: that costs
// nothing extra, and compilers end many blocks and `if`s that way.
inline constexpr std::uint64_t kFoldBelow = 16;

struct BodyScan {
  std::vector<Segment> segments;  // in the order their starts appear
  bool grows = false;
  // try_table's handlers land where normal control flow also arrives, so a
  // body with one keeps its fuel in the global.
  bool has_try_table = false;
};

bool opens_arm(const Instruction& ins) {
  return ins.opcode == 0x05 || ins.opcode == 0x07 || ins.opcode == 0x19;  // else, catch, catch_all
}

// Leaves every open block, whatever catches it further out.
bool leaves_all(const Instruction& ins) {
  switch (ins.opcode) {
    case 0x08:  // throw
    case 0x09:  // rethrow
    case 0x0a:  // throw_ref
    case 0x0f:  // return
    case 0x12:  // return_call
    case 0x13:  // return_call_indirect
    case 0x15:  // return_call_ref
    case 0x18:  // delegate: the exception goes on outward
      return true;
    default:
      return false;
  }
}

// Walks a body's structure, calling `visit(ins, from, current, leaves)` for
// each instruction (`leaves`: it may leave the function: a return, a throw,
// a tail call, a branch to the function's own label, the final `end`) and
// `start(parent, fixed, certain)` wherever a new segment begins; `start`
// answers the new segment's index. Both passes walk with the same rules, so
// they meet the same segments in the same order.
template <class Visit, class Start>
bool walk_body(ByteReader& in, std::string& error, Visit&& visit, Start&& start) {
  struct Frame {
    std::size_t opened_in;  // the segment the block opened in
    bool escaped = false;   // something inside leaves past this block's end
  };
  std::vector<Frame> frames;  // the open blocks, innermost last
  std::vector<std::uint32_t> labels;
  std::size_t current = 0;
  Instruction ins;
  // Every block from `outermost` in is left early.
  const auto escape_from = [&](std::size_t outermost) {
    for (std::size_t i = outermost; i < frames.size(); ++i) frames[i].escaped = true;
  };
  while (true) {
    const std::size_t from = in.position();
    if (!read_instruction(in, ins, error)) return false;
    // A branch to a block's label lands at its end (at its header for a
    // loop) and leaves every block inside it. Labels count outward from the
    // innermost open block; a try_table's catch labels are read before its
    // own block opens. A label past the outermost block is the function's.
    bool leaves = leaves_all(ins) || (ins.shape == Shape::end && frames.empty());
    if (leaves_all(ins)) escape_from(0);
    branch_labels(ins, in.span_from(ins.immediates_at), labels);
    for (const std::uint32_t depth : labels) {
      escape_from(depth < frames.size() ? frames.size() - depth : 0);
      if (depth >= frames.size() && ins.opcode != 0x1f) leaves = true;
    }
    visit(ins, from, current, leaves);
    switch (ins.shape) {
      case Shape::block_start:
        frames.push_back(Frame{current});
        if (ins.opcode == 0x04) current = start(current, false, false);  // the then arm
        break;
      case Shape::loop_start:
        frames.push_back(Frame{current});
        current = start(current, true, false);
        break;
      case Shape::end: {
        if (frames.empty()) {
          if (!in.at_end()) return (error = "code after the end of a function", false);
          return true;
        }
        const Frame closed = frames.back();
        frames.pop_back();
        current = start(closed.opened_in, false, !closed.escaped);
        break;
      }
      case Shape::memory_grow:
      case Shape::plain:
        if (opens_arm(ins)) {
          if (frames.empty()) return (error = "an arm outside any block", false);
          current = start(frames.back().opened_in, false, false);
        }
        break;
    }
  }
}

// First pass: the cost of each segment (its instructions, the closing one
// included), then the cheap ones folded into their parents, or every one but
// the entry and the loop headers with `headers_only`. Children come after
// their parents, so folding from the back folds a chain completely.
bool scan_body(ByteReader& in, BodyScan& scan, bool headers_only, std::string& error) {
  scan.segments.assign(1, Segment{0, 0, true, false, true});
  const bool ok = walk_body(
      in, error,
      [&](const Instruction& ins, std::size_t, std::size_t current, bool) {
        ++scan.segments[current].cost;
        if (ins.shape == Shape::memory_grow) scan.grows = true;
        if (ins.opcode == 0x1f) scan.has_try_table = true;
      },
      [&](std::size_t parent, bool fixed, bool certain) {
        scan.segments.push_back(Segment{0, parent, fixed, certain, true});
        return scan.segments.size() - 1;
      });
  if (!ok) return false;
  for (std::size_t i = scan.segments.size(); i-- > 1;) {
    Segment& seg = scan.segments[i];
    if (seg.fixed || (!headers_only && seg.cost >= kFoldBelow && !seg.certain)) continue;
    seg.charged = false;
    scan.segments[seg.parent].cost += seg.cost;
  }
  return true;
}

// Second pass: the body again, with a charge at the start of every segment
// that pays for itself, the grow calls, and with the fuel in a local, its
// write-backs and reloads.
void emit_body(ByteReader& in, const BodyScan& scan, const FuelHome& home, std::string& out) {
  emit_reload(out, home);
  emit_charge(out, home, std::max<std::uint64_t>(scan.segments[0].cost, 1));
  std::size_t next = 1;
  std::string ignored;
  walk_body(
      in, ignored,
      [&](const Instruction& ins, std::size_t from, std::size_t, bool leaves) {
        if (ins.shape == Shape::memory_grow) {
          // The grow function neither charges nor reads the fuel.
          out.push_back(0x10);
          write_u32(out, home.layout.grow_function);
          return;
        }
        if (leaves || hands_fuel_on(ins)) emit_write_back(out, home);
        out += in.span_from(from);
        if (returns_from_elsewhere(ins)) emit_reload(out, home);
      },
      [&](std::size_t, bool, bool) {
        const std::size_t index = next++;
        const Segment& seg = scan.segments[index];
        if (seg.charged) emit_charge(out, home, std::max<std::uint64_t>(seg.cost, 1));
        return index;
      });
}

// (param i32 delta) (result i32):
//   block
//     local.get 0; i64.extend_i32_u; memory.size; i64.extend_i32_u; i64.add
//     i64.const cap_pages; i64.le_u; br_if 0
//     i32.const 1; global.set cap_hit; i32.const -1; return
//   end
//   local.get 0; memory.grow 0; local.tee 1
//   i32.const -1; i32.eq; if; i32.const 1; global.set cap_hit; end
//   local.get 1
// A growth within the cap that the runtime refuses (the sidecar's data
// limit leaves no room for it) is the cap's too: the guest needed more
// memory than it could be given.
std::string grow_function_body(const Layout& layout, std::uint64_t cap_pages) {
  std::string code;
  code += "\x01\x01\x7f"sv;  // one i32 local: the growth's answer
  code += "\x02\x40"sv;
  code += "\x20\x00\xad\x3f\x00\xad\x7c"sv;
  code.push_back(0x42);
  write_s64(code, static_cast<std::int64_t>(cap_pages));
  code += "\x58\x0d\x00"sv;
  code += "\x41\x01"sv;
  code.push_back(0x24);
  write_u32(code, layout.cap_hit_global);
  code += "\x41\x7f\x0f"sv;
  code += "\x0b"sv;
  code += "\x20\x00\x40\x00\x22\x01"sv;
  code += "\x41\x7f\x46\x04\x40\x41\x01"sv;
  code.push_back(0x24);
  write_u32(code, layout.cap_hit_global);
  code += "\x0b"sv;
  code += "\x20\x01"sv;
  code += "\x0b"sv;
  std::string body;
  write_u32(body, static_cast<std::uint32_t>(code.size()));
  body += code;
  return body;
}

Result<bool, Error> rewrite_code(Module& m, const Layout& layout, const InstrumentOptions& opt) {
  Section* s = m.find(SectionId::code);
  if (!s) {
    if (layout.defined_functions != 0) return Err(Error{"the module has functions but no code"});
    return false;
  }
  ByteReader in(s->payload);
  std::uint32_t n = 0;
  if (!in.count(n, 2) || n != layout.defined_functions) return Err(Error{"malformed code section"});
  std::string bodies;
  bool grows = false;
  std::string error;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t size = 0;
    std::string_view body;
    if (!in.u32(size) || !in.bytes(size, body)) return Err(Error{"malformed code section"});
    ByteReader b(body);
    std::uint32_t groups = 0;
    if (!b.count(groups, 2)) return Err(Error{"malformed locals in function " + std::to_string(i)});
    const std::size_t groups_at = b.position();
    std::uint64_t locals = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
      std::uint32_t count = 0;
      if (!b.u32(count) || !read_value_type(b))
        return Err(Error{"malformed locals in function " + std::to_string(i)});
      locals += count;
    }
    const std::size_t code_at = b.position();
    BodyScan scan;
    ByteReader scanner(body.substr(code_at));
    if (!scan_body(scanner, scan, opt.charge_headers_only, error))
      return Err(Error{"function " + std::to_string(layout.imported_functions + i) + ": " + error});
    grows = grows || scan.grows;
    FuelHome home{layout};
    const std::uint32_t type = layout.function_types[i];
    if (opt.fuel_in_locals && layout.params_known && type < layout.type_params.size() &&
        !scan.has_try_table && layout.type_params[type] + locals + 1 <= kMaxLocals) {
      home.in_local = true;
      home.local = static_cast<std::uint32_t>(layout.type_params[type] + locals);
    }
    std::string out;
    if (home.in_local) {
      // One more group of locals, last, so no other local's index moves.
      write_u32(out, groups + 1);
      out += body.substr(groups_at, code_at - groups_at);
      out.push_back(1);
      out.push_back(static_cast<char>(kI64));
    } else {
      out = body.substr(0, code_at);
    }
    ByteReader emitter(body.substr(code_at));
    emit_body(emitter, scan, home, out);
    write_u32(bodies, static_cast<std::uint32_t>(out.size()));
    bodies += out;
  }
  if (!in.at_end()) return Err(Error{"malformed code section"});
  std::uint32_t total = n;
  if (grows) {
    bodies += grow_function_body(layout, opt.memory_cap_bytes / kWasmPageBytes);
    ++total;
  }
  std::string payload;
  write_u32(payload, total);
  payload += bodies;
  s->payload = std::move(payload);
  return grows;
}

// The grow function's type and declaration; its code was appended last.
Result<void, Error> declare_grow_function(Module& m, const Layout& layout) {
  Section& types = m.find_or_insert(SectionId::type);
  {
    ByteReader in(types.payload);
    std::uint32_t n = 0;
    if (!types.payload.empty() && !in.count(n)) return Err(Error{"malformed type section"});
    std::string out;
    write_u32(out, n + 1);
    out += std::string_view(types.payload).substr(in.position());
    out += "\x60\x01\x7f\x01\x7f"sv;
    types.payload = std::move(out);
  }
  Section& functions = m.find_or_insert(SectionId::function);
  ByteReader in(functions.payload);
  std::uint32_t n = 0;
  if (!functions.payload.empty() && !in.count(n)) return Err(Error{"malformed function section"});
  std::string out;
  write_u32(out, n + 1);
  out += std::string_view(functions.payload).substr(in.position());
  write_u32(out, layout.grow_type);
  functions.payload = std::move(out);
  return {};
}

}  // namespace

Result<std::string> instrument_module(std::string_view module_bytes,
                                      const InstrumentOptions& options) {
  if (options.memory_cap_bytes == 0 || options.memory_cap_bytes % kWasmPageBytes != 0 ||
      options.memory_cap_bytes > (std::uint64_t{1} << 32))
    return Err(std::string("the memory cap must be a whole number of pages up to 4 GiB"));
  auto module = read_module(module_bytes);
  if (!module.ok()) return Err(module.error());
  Module& m = *module;
  Layout layout;
  auto fail = [](const Error& e) { return Err(e.text); };
  if (auto r = read_types(m, layout); !r.ok()) return fail(r.error());
  if (auto r = rewrite_imports(m, layout, options); !r.ok()) return fail(r.error());
  if (auto r = read_functions(m, layout); !r.ok()) return fail(r.error());
  if (auto r = rewrite_tables(m, options); !r.ok()) return fail(r.error());
  if (auto r = rewrite_memories(m, layout, options); !r.ok()) return fail(r.error());
  if (auto r = append_globals(m, layout, options); !r.ok()) return fail(r.error());
  if (auto r = append_exports(m, layout); !r.ok()) return fail(r.error());
  layout.grow_function = layout.imported_functions + layout.defined_functions;
  layout.grow_type = layout.types;
  auto grows = rewrite_code(m, layout, options);
  if (!grows.ok()) return fail(grows.error());
  if (*grows) {
    if (layout.memories == 0) return Err(std::string("memory.grow in a module without memory"));
    if (auto r = declare_grow_function(m, layout); !r.ok()) return fail(r.error());
  }
  return write_module(m);
}

}  // namespace qm::wasm
