// The checker's memcpy, memmove and memset, in place of the C library's:
// the system's WASI C library is built without bulk memory, so its copies
// run as loops of loads and stores, and copying and clearing large buffers
// took more of a document check than the check itself. These are one
// memory.copy or memory.fill each, which the engine runs as native copies
// (bounds-checked like any access; memory.copy handles overlap).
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

}  // extern "C"
