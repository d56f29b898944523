// The checker's memcpy, memmove and memset, in place of the C library's:
// the system's WASI C library is built without bulk memory, so its copies
// run as loops of loads and stores, and copying and clearing large buffers
// took more of a document check than the check itself. These are one
// memory.copy or memory.fill each, which the engine runs as native copies
// (bounds-checked like any access; memory.copy handles overlap).
//
// memchr likewise: the C library's looks at four bytes a step, and the XML
// walk searches every run of text for its end; here sixteen bytes are
// compared at once with SIMD (which the engine runs as the processor's own
// vector instructions). It never loads a byte past the end of the range it
// was given, so a search that ends at the end of memory cannot trap.
#include <wasm_simd128.h>

#include <cstddef>

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  __builtin_memcpy(dest, src, n);
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  __builtin_memmove(dest, src, n);
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  __builtin_memset(dest, c, n);
  return dest;
}

__attribute__((target("simd128"))) void* memchr(const void* s, int c, size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  const auto byte = static_cast<unsigned char>(c);
  const v128_t wanted = wasm_i8x16_splat(static_cast<char>(byte));
  for (; n >= 64; p += 64, n -= 64) {
    const v128_t a = wasm_i8x16_eq(wasm_v128_load(p), wanted);
    const v128_t b = wasm_i8x16_eq(wasm_v128_load(p + 16), wanted);
    const v128_t c2 = wasm_i8x16_eq(wasm_v128_load(p + 32), wanted);
    const v128_t d = wasm_i8x16_eq(wasm_v128_load(p + 48), wanted);
    if (!wasm_v128_any_true(wasm_v128_or(wasm_v128_or(a, b), wasm_v128_or(c2, d)))) continue;
    const unsigned long long mask = static_cast<unsigned long long>(wasm_i8x16_bitmask(a)) |
                                    static_cast<unsigned long long>(wasm_i8x16_bitmask(b)) << 16 |
                                    static_cast<unsigned long long>(wasm_i8x16_bitmask(c2)) << 32 |
                                    static_cast<unsigned long long>(wasm_i8x16_bitmask(d)) << 48;
    return const_cast<unsigned char*>(p + __builtin_ctzll(mask));
  }
  for (; n >= 16; p += 16, n -= 16) {
    const int mask = wasm_i8x16_bitmask(wasm_i8x16_eq(wasm_v128_load(p), wanted));
    if (mask != 0) return const_cast<unsigned char*>(p + __builtin_ctz(mask));
  }
  for (; n > 0; ++p, --n)
    if (*p == byte) return const_cast<unsigned char*>(p);
  return nullptr;
}

}  // extern "C"
