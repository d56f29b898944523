// A hint for a freshly allocated result of many megabytes: that the kernel
// back it with large pages. Filling a whole long chat's events touches tens
// of megabytes of new memory, and faulting it in page by page (4 KiB each)
// cost more than reading and decoding the events; a 2 MiB page takes one
// fault for 512 of them. Internal to the store.
#pragma once

#include <cstddef>

namespace qm::store {

// Advises large pages for the whole 2 MiB-aligned stretches inside
// [data, data + bytes), when there is at least one; below a few megabytes,
// or where the system has no such advice, it does nothing. Only a hint: the
// memory's contents and its owner's use of it stay as they were.
void advise_large_pages(void* data, size_t bytes);

// Faults in, writable, the whole pages inside [data, data + bytes) without
// touching their contents, so that threads that will fill parts of one
// result pay its page faults side by side rather than one after another.
// Only a hint as well: where the system has no such call it does nothing.
void fault_in(void* data, size_t bytes);

}  // namespace qm::store
