/*
 * Fills the table of libcurl calls by symbol name at the first curl() and hands out that same
 * table afterwards; a missing library or symbol ends the process, so callers need not check an
 * entry for null.
 */
#include "curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qm::router {
namespace {

std::atomic<bool> opened{false};

template <class F>
bool find(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(dlsym(library, name));
  return call != nullptr;
}

[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "fatal: libcurl could not be loaded: %s\n", what ? what : "?");
  std::abort();
}

CurlCalls open_curl() {
  // Kept open for the process's life: its TLS library keeps state of its own.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) missing(dlerror());
  CurlCalls calls;
// Each listed name gets its prefix here: easy_init is looked up as "curl_easy_init" and stored in
// calls.easy_init.
#define QM_CURL_FIND(name) \
  if (!find(library, "curl_" #name, calls.name)) missing("curl_" #name);
  QM_CURL_CALLS(QM_CURL_FIND)
#undef QM_CURL_FIND
  opened.store(true, std::memory_order_release);
  return calls;
}

}  // namespace

const CurlCalls& curl() {
  // A local static is initialised once even when threads race for the first call.
  static const CurlCalls calls = open_curl();
  return calls;
}

bool curl_opened() { return opened.load(std::memory_order_acquire); }

}  // namespace qm::router
