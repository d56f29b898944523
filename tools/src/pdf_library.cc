/*
 * Loads the PDF module from bytes linked into the program and passes calls on to it.
 * write_pdf_objects and unlock_pdf_with_empty_password both get the call table from pdf_calls,
 * which runs open_module once and keeps its answer for the life of the process. A null table means
 * the module is unavailable: the writer turns that into an exception, the unlocker into an
 * ordinary result value.
 */
#include "pdf_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "doc_pdf_qpdf.h"
#include "pdf_unlock_qpdf.h"

// The module's bytes (tools/pdf/embed_module.cmake).
extern "C" const char qm_pdf_module_image[];
extern "C" const char qm_pdf_module_image_end[];

namespace qm::tools {
namespace {

// Writes the module to a sealed in-memory file and loads it from there.
const pdf_module::Calls* open_module() {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
  const int fd = memfd_create("quenmoor-pdf-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const char* at = qm_pdf_module_image;
  while (at < qm_pdf_module_image_end) {
    // write may take fewer bytes than asked, so the loop goes on from where the last call stopped:
    // of 100 bytes with 60 taken, the next call offers 40. A return of 0 counts as failure, so the
    // loop can't spin without progress.
    const ssize_t n = write(fd, at, static_cast<size_t>(qm_pdf_module_image_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    at += n;
  }
  // What is loaded can no longer change under the loader.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // dlopen takes a path, not a descriptor, and the in-memory file has no name in a directory, so
  // fd must stay open until dlopen returns.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Kept open for the process's life: the libraries it brings start
  // threads and handlers of their own.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);  // the loader's mapping keeps the file
  if (module == nullptr) {
    const char* why = dlerror();
    log::warn("tolvane_tools",
              std::string("the PDF module could not be loaded: ") + (why ? why : "?"));
    return nullptr;
  }
  using Answer = const pdf_module::Calls* (*)();
  const auto answer = reinterpret_cast<Answer>(dlsym(module, "qm_pdf_module_calls"));
  const pdf_module::Calls* calls = answer ? answer() : nullptr;
  // The version is checked before the table leaves this function, so no caller uses an entry laid
  // out for another version.
  if (calls == nullptr || calls->version != pdf_module::kCallsVersion) return nullptr;
  return calls;
}

// The module answers unlock_pdf_with_empty_password's values as they stand.
static_assert(static_cast<int>(PdfUnlock::not_encrypted) ==
              static_cast<int>(pdf_module::Unlock::not_encrypted));
static_assert(static_cast<int>(PdfUnlock::unlocked) ==
              static_cast<int>(pdf_module::Unlock::unlocked));
static_assert(static_cast<int>(PdfUnlock::needs_password) ==
              static_cast<int>(pdf_module::Unlock::needs_password));
static_assert(static_cast<int>(PdfUnlock::unreadable) ==
              static_cast<int>(pdf_module::Unlock::unreadable));
static_assert(static_cast<int>(PdfUnlock::too_many_objects) ==
              static_cast<int>(pdf_module::Unlock::too_many_objects));
static_assert(static_cast<int>(PdfUnlock::streams_too_large) ==
              static_cast<int>(pdf_module::Unlock::streams_too_large));

}  // namespace

const pdf_module::Calls* pdf_calls() {
  static std::once_flag once;
  static const pdf_module::Calls* calls = nullptr;
  std::call_once(once, [] { calls = open_module(); });
  return calls;
}

std::string write_pdf_objects(const std::vector<std::string>& page_contents,
                              const std::string* title) {
  const pdf_module::Calls* calls = pdf_calls();
  if (calls == nullptr) throw std::runtime_error("the PDF writer could not be loaded");
  std::string out, error;
  if (!calls->write_objects(page_contents, title, out, error)) throw std::runtime_error(error);
  return out;
}

PdfUnlock unlock_pdf_with_empty_password(const std::string& bytes, std::string& out,
                                         size_t max_objects, size_t max_decoded) {
  const pdf_module::Calls* calls = pdf_calls();
  if (calls == nullptr) return PdfUnlock::unreadable;
  // The cast holds only because the assertions above pin both enumerations to the same numbers; a
  // value added to one needs its partner and its assertion.
  return static_cast<PdfUnlock>(calls->unlock(bytes, out, max_objects, max_decoded));
}

}  // namespace qm::tools
