// Handing back the pages of the program's own file, and of the libraries
// only its own work calls, that only the start needed. Starting touches code and constant data from
// all over the executable (each first touch maps the pages around it too), and those pages stay
// counted in the process long after the start is over, though nothing at rest runs most of that
// code. The pages are the file's own, never written, so dropping them from the process loses
// nothing: a later use reads them back from the file (from the page cache, as a rule).
//
// Only mappings that are private, not writable and none of whose pages was
// ever written are dropped: the relocated constants the loader wrote and
// then made read-only (and anything written through a writable mapping)
// hold the only copy of what they hold and are left alone.
//
// Safe from any thread; what runs meanwhile just faults its pages back.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qm::desktop {

// Drops from this process the resident pages of every mapping of `file`
// (the path as /proc/self/maps names it) that is private, not writable and
// holds no written page. Answers how many bytes were resident in the
// mappings dropped; 0 when none was (or the maps could not be read).
size_t hand_back_clean_pages_of(const std::string& file);
// The same for every mapped file whose path `wanted` answers true for, in
// one reading of the maps.
size_t hand_back_clean_pages_where(const std::function<bool(std::string_view path)>& wanted);

// The same for this program's own executable.
size_t hand_back_own_code_pages();

// The shared libraries the program's own work runs on and a bare window of
// the toolkit does not call at rest: the store's SQLite and the ciphers'
// OpenSSL and nettle, the skills' YAML reader, the tools' archive, ZIP,
// HTML and pattern readers, the brotli decoder of the interface's files,
// the keyring's client, the sandbox's seccomp and the tray's indicator
// libraries. Opening the store, reading the skills and making the tray run
// their start-up code and read their tables, and at rest nothing of theirs
// runs. The names as the loader finds them, without the ".so" and what
// follows it.
std::span<const std::string_view> own_work_libraries();
// The libraries the web engine links for speech synthesis (flite's voices,
// lexicons and its engine), which the interface never uses. The loader
// relocates their tables at start, leaving megabytes of their clean pages
// resident in every process of the engine, though nothing of theirs runs
// unless a page speaks.
std::span<const std::string_view> idle_engine_libraries();
// Whether `path` (as /proc/self/maps names it) is one of `libraries`: its
// file name is one of them followed by ".so".
bool is_one_of_libraries(std::string_view path, std::span<const std::string_view> libraries);

// The clean pages of `executable` and of `libraries`, in one reading of
// the maps.
size_t hand_back_program_pages(const std::string& executable,
                               std::span<const std::string_view> libraries);
// What a quiet process gives back of the files it runs: the clean pages of
// its own executable, of the libraries of its own work and of the engine's
// idle ones. What runs after faults its pages back from the page cache.
size_t hand_back_start_pages();

}  // namespace qm::desktop
