/*
 * Finds where each WebAssembly instruction ends by decoding its operands in order and dropping
 * nearly all of their values. read_instruction takes the opcode and hands over to read_immediates,
 * which picks the operand layout and passes the 0xfc, 0xfd and 0xfe families to their own readers.
 * What survives is the opcode, the sub-opcode, the structural shape, memory.grow's index and the
 * place where the operands start. branch_labels decodes a branch's operands a second time from
 * that place, so its layouts must stay in step with those in read_immediates.
 */
#include "instructions.h"

namespace qm::wasm {
namespace {

// Answers false so that a caller can set the message and give up in one return statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Covers only the types that are complete in one byte; 0x63 and 0x64 take a heap type after them
// and are left to the callers.
bool is_short_value_type(std::uint8_t b) {
  return (b >= 0x7b && b <= 0x7f) ||  // i32 i64 f32 f64 v128
         (b >= 0x69 && b <= 0x74);  // funcref, externref, exnref and the other abstract references
}

bool read_heap_type(ByteReader& in) {
  std::int64_t ht = 0;
  return in.s33(ht);  // an abstract type (negative) or a type index
}

// The first byte is only peeked at, because a type index has no marker of its own: that same byte
// is already part of the number and must still be there for s33.
bool read_block_type(ByteReader& in) {
  std::uint8_t b = 0;
  if (!in.peek(b)) return in.byte(b);
  if (b == 0x40 || is_short_value_type(b)) return in.byte(b);
  if (b == 0x63 || b == 0x64) return in.byte(b) && read_heap_type(in);
  std::int64_t index = 0;
  // A negative number here would be a type code that the tests above did not accept, so only zero
  // and up pass as an index.
  return in.s33(index) && index >= 0;
}

bool read_memarg(ByteReader& in) {
  std::uint32_t align = 0;
  std::uint64_t offset = 0;
  if (!in.u32(align)) return false;
  // Bit 6 of the alignment field is a flag, not alignment: 0x42 is alignment 2 with a memory
  // index, which comes before the offset.
  if (align & 0x40) {  // multiple memories: a memory index follows
    std::uint32_t memory = 0;
    if (!in.u32(memory)) return false;
  }
  return in.u64(offset);
}

bool read_u32s(ByteReader& in, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    if (!in.u32(v)) return false;
  return true;
}

bool read_fc(ByteReader& in, Instruction& out, std::string& error) {
  if (!in.u32(out.sub)) return fail(error, "truncated instruction");
  switch (out.sub) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:  // saturating truncations
      return true;
    case 8:
      return read_u32s(in, 2);  // memory.init data memory
    case 9:
      return read_u32s(in, 1);  // data.drop
    case 10:
      return read_u32s(in, 2);  // memory.copy
    case 11:
      return read_u32s(in, 1);  // memory.fill
    case 12:
      return read_u32s(in, 2);  // table.init
    case 13:
      return read_u32s(in, 1);  // elem.drop
    case 14:
      return read_u32s(in, 2);  // table.copy
    case 15:
    case 16:
    case 17:
      return read_u32s(in, 1);  // table.grow, table.size, table.fill
    default:
      return fail(error, "unsupported instruction 0xfc " + std::to_string(out.sub));
  }
}

bool read_fd(ByteReader& in, Instruction& out, std::string& error) {
  if (!in.u32(out.sub)) return fail(error, "truncated instruction");
  const std::uint32_t op = out.sub;
  std::uint8_t lane = 0;
  // The specific ranges must be tested before the broad one at the end, which takes every number
  // left up to 0xff as having no operands; a load that slipped through to it would leave its
  // operands to be read as opcodes.
  if (op <= 11 || op == 92 || op == 93)
    return read_memarg(in);                        // loads, splat loads, store, zero loads
  if (op == 12 || op == 13) return in.skip(16);    // v128.const, i8x16.shuffle
  if (op >= 21 && op <= 34) return in.byte(lane);  // extract and replace lane
  if (op >= 84 && op <= 91) return read_memarg(in) && in.byte(lane);  // lane loads and stores
  if (op <= 0xff || (op >= 0x100 && op <= 0x113)) return true;  // arithmetic, relaxed SIMD included
  return fail(error, "unsupported instruction 0xfd " + std::to_string(op));
}

bool read_fe(ByteReader& in, Instruction& out, std::string& error) {
  if (!in.u32(out.sub)) return fail(error, "truncated instruction");
  std::uint8_t zero = 0;
  // The fence carries a single byte where the other atomics carry an alignment and offset.
  if (out.sub == 0x03) return in.byte(zero);  // atomic.fence
  if (out.sub <= 0x02 || (out.sub >= 0x10 && out.sub <= 0x4e)) return read_memarg(in);
  return fail(error, "unsupported instruction 0xfe " + std::to_string(out.sub));
}

// May answer false without setting `error`; read_instruction then supplies a general message.
// `shape` is set only where it differs from the plain default, so else, catch and catch_all stay
// plain and callers must know them by opcode.
bool read_immediates(ByteReader& in, Instruction& out, std::string& error) {
  const std::uint8_t op = out.opcode;
  std::uint32_t v = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t b = 0;
  switch (op) {
    case 0x00:
    case 0x01:
    case 0x05:
    case 0x0a:
    case 0x0f:
    case 0x19:
    case 0x1a:
    case 0x1b:
    case 0xd1:
    case 0xd3:
    case 0xd4:
      return true;
    case 0x02:
    case 0x04:
    case 0x06:
      out.shape = Shape::block_start;
      return read_block_type(in);
    case 0x03:
      out.shape = Shape::loop_start;
      return read_block_type(in);
    case 0x0b:
      out.shape = Shape::end;
      return true;
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0c:
    case 0x0d:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x15:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0xd2:
    case 0xd5:
    case 0xd6:
      return in.u32(v);
    case 0x18:  // delegate: closes its try like `end`
      out.shape = Shape::end;
      return in.u32(v);
    case 0x0e: {  // br_table
      std::uint32_t n = 0;
      if (!in.count(n)) return false;
      // The default label follows the counted ones: a count of 2 means three numbers are read.
      return read_u32s(in, static_cast<int>(n)) && in.u32(v);
    }
    case 0x11:
    case 0x13:
      return read_u32s(in, 2);
    case 0x1c: {  // select with types
      std::uint32_t n = 0;
      if (!in.count(n)) return false;
      for (std::uint32_t i = 0; i < n; ++i)
        if (!read_value_type(in)) return false;
      return true;
    }
    case 0x1f: {  // try_table
      out.shape = Shape::block_start;
      std::uint32_t n = 0;
      if (!read_block_type(in) || !in.count(n)) return false;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!in.byte(b)) return false;
        if (b > 3) return fail(error, "malformed catch clause");
        // Kinds 0 and 1 read two numbers, tag then label; kinds 2 and 3 catch everything and read
        // the label alone.
        if (b <= 1 && !in.u32(v)) return false;  // the tag of catch and catch_ref
        if (!in.u32(v)) return false;            // the label
      }
      return true;
    }
    case 0x3f:
      return in.u32(v);
    case 0x40:
      out.shape = Shape::memory_grow;
      return in.u32(out.memory);
    case 0x41:
      return in.s32(i32);
    case 0x42:
      return in.s64(i64);
    case 0x43:
      // Float constants are stored as raw bytes of fixed width, unlike the variable-length
      // integers above.
      return in.skip(4);
    case 0x44:
      return in.skip(8);
    case 0xd0:
      return read_heap_type(in);
    case 0xfc:
      return read_fc(in, out, error);
    case 0xfd:
      return read_fd(in, out, error);
    case 0xfe:
      return read_fe(in, out, error);
    default:
      if (op >= 0x28 && op <= 0x3e) return read_memarg(in);
      if (op >= 0x45 && op <= 0xc4) return true;  // numeric, sign extension included
      return fail(error, "unsupported instruction " + std::to_string(op));
  }
}

}  // namespace

// Answers false on a byte that begins no value type, after consuming it, so callers must check the
// answer and not carry on from the new position.
bool read_value_type(ByteReader& in) {
  std::uint8_t b = 0;
  if (!in.byte(b)) return false;
  if (is_short_value_type(b)) return true;
  if (b == 0x63 || b == 0x64) return read_heap_type(in);
  return false;
}

void branch_labels(const Instruction& ins, std::string_view immediates,
                   std::vector<std::uint32_t>& labels) {
  // Cleared first, so a caller can reuse one vector for a whole body without seeing the labels of
  // an earlier instruction.
  labels.clear();
  ByteReader in(immediates);
  std::uint32_t v = 0, n = 0;
  std::uint8_t kind = 0;
  switch (ins.opcode) {
    case 0x0c:
    case 0x0d:
    case 0xd5:
    case 0xd6:
      if (in.u32(v)) labels.push_back(v);
      return;
    case 0x0e:  // br_table: the labels, then the default
      if (!in.count(n)) return;
      // The bound is `<=` to take in the default: with n = 2 the loop reads labels 0, 1 and 2.
      for (std::uint32_t i = 0; i <= n && in.u32(v); ++i) labels.push_back(v);
      return;
    case 0x1f:  // try_table: each catch clause names a label
      // The block type stands before the clauses and has to be stepped over, though its value
      // plays no part here.
      if (!read_block_type(in) || !in.count(n)) return;
      for (std::uint32_t i = 0; i < n && in.byte(kind); ++i) {
        if (kind <= 1 && !in.u32(v)) return;  // the tag
        if (!in.u32(v)) return;
        labels.push_back(v);
      }
      return;
    default:
      return;
  }
}

bool read_instruction(ByteReader& in, Instruction& out, std::string& error) {
  // Callers loop with one Instruction; without the reset, the shape of a previous block or end
  // would stick to a plain instruction and upset their nesting.
  out = Instruction{};
  // Taken before the opcode is read, so that errors name the byte where the instruction starts and
  // not where decoding stopped.
  const std::size_t at = in.position();
  if (!in.byte(out.opcode)) return fail(error, "truncated code at byte " + std::to_string(at));
  out.immediates_at = in.position();
  std::string inner;
  if (!read_immediates(in, out, inner) || in.failed()) {
    if (inner.empty()) inner = "malformed instruction";
    return fail(error, inner + " at byte " + std::to_string(at));
  }
  return true;
}

}  // namespace qm::wasm
