// Steps over one instruction of a function body or constant expression,
// knowing the immediates of every instruction of the core format with bulk
// memory, reference types, typed function references, SIMD (relaxed
// included), threads, tail calls and both forms of exception handling.
// Anything else (garbage collection, unknown opcodes) is refused rather than
// guessed at, so a body is never rewritten from a misread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wasm-exec/wasm_binary.h"

namespace qm::wasm {

enum class Shape : std::uint8_t {
  plain,        // no effect on structure
  block_start,  // block, if, try, try_table: closed by `end`
  loop_start,   // loop: closed by `end`
  end,
  memory_grow,
};

struct Instruction {
  std::uint8_t opcode = 0;
  std::uint32_t sub = 0;  // the sub-opcode after a 0xFC/0xFD/0xFE prefix
  Shape shape = Shape::plain;
  std::uint32_t memory = 0;       // memory.grow's memory index
  std::size_t immediates_at = 0;  // reader position just after the opcode
};

// Reads one instruction (opcode and immediates) at the reader's position.
// On failure answers false with `error` set and the reader failed.
bool read_instruction(ByteReader& in, Instruction& out, std::string& error);

// The label depths that a branch instruction (br, br_if, br_table,
// br_on_null, br_on_non_null, try_table's catch clauses) may jump to, read
// from `immediates`, the bytes after its opcode as read_instruction saw
// them; nothing for every other instruction.
void branch_labels(const Instruction& ins, std::string_view immediates,
                   std::vector<std::uint32_t>& labels);

// Reads a value type (a reference type with its heap type included).
bool read_value_type(ByteReader& in);

}  // namespace qm::wasm
