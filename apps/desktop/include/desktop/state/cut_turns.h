// The turns the last run of the program left without an end: a crash, a
// kill or a power cut in the middle of a reply leaves the chat's log inside
// the turn, and the chat would read as finished. When the store opens in a
// process, before any turn of this process can run, each such turn is
// closed as interrupted (core::close_cut_turn), so that the chat shows the
// reply broke off and offers Retry, and the next request reads it as cut.
//
// Thread safety: blocks on the store; run it where the store is opened.
#pragma once

#include <cstddef>
#include <memory>

#include "store/store.h"

namespace qm::desktop {

// Closes every chat of `store` whose newest event lies inside a turn; how
// many were closed. A chat that cannot be read or written is left as it is
// (and said in the log): it must not keep the store from opening.
size_t close_cut_turns(const std::shared_ptr<store::Store>& store);

}  // namespace qm::desktop
