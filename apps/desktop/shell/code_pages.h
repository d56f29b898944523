// Handing back the pages of the program's own file that only the start
// needed. Starting touches code and constant data from all over the
// executable (each first touch maps the pages around it too), and those
// pages stay counted in the process long after the start is over, though
// nothing at rest runs most of that code. The pages are the file's own,
// never written, so dropping them from the process loses nothing: a later
// use reads them back from the file (from the page cache, as a rule).
//
// Only mappings that are private, not writable and none of whose pages was
// ever written are dropped: the relocated constants the loader wrote and
// then made read-only (and anything written through a writable mapping)
// hold the only copy of what they hold and are left alone.
//
// Safe from any thread; what runs meanwhile just faults its pages back.
#pragma once

#include <cstddef>
#include <string>

namespace qm::desktop {

// Drops from this process the resident pages of every mapping of `file`
// (the path as /proc/self/maps names it) that is private, not writable and
// holds no written page. Answers how many bytes were resident in the
// mappings dropped; 0 when none was (or the maps could not be read).
size_t hand_back_clean_pages_of(const std::string& file);

// The same for this program's own executable.
size_t hand_back_own_code_pages();

}  // namespace qm::desktop
