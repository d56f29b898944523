// An RFC 5322 message as the Gmail API's "full" format gives it, as Gmail
// itself turns stored mail into it: each part with its `partId` ("" for the
// top, "0", "0.1", ... below), `mimeType` without parameters, `filename`
// (Content-Disposition's, else Content-Type's `name`), its own `headers`
// unfolded but otherwise as written (encoded words kept), and a `body`
// whose `data` is the part's bytes after its transfer encoding, still in
// the part's own charset. A part with a filename carries an
// `attachmentId` instead of data; an attached message (message/rfc822)
// carries its message as its one child part. Headers end at the first
// empty line or at the first line that is no header; parameters are read
// in their RFC 2231 forms too. For tests: the input is trusted to be
// small.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::testing {

// The message resource {"id", "snippet", "payload", "sizeEstimate"}; the
// bytes of each part held apart under an attachment id go into
// `held_apart` when given, by that id, for the fake to serve.
Json gmail_full_form(const std::string& id, std::string_view raw,
                     std::map<std::string, std::string>* held_apart = nullptr);

}  // namespace qm::testing
