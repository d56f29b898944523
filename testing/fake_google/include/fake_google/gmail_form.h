// An RFC 5322 message as the Gmail API's "full" format gives it, as Gmail
// itself turns stored mail into it: each part with its `partId` ("" for the
// top, "0", "0.1", ... below), `mimeType` without parameters, `filename`
// (Content-Disposition's, else Content-Type's `name`), its own `headers`
// unfolded but otherwise as written (encoded words kept), and a `body`
// whose `data` is the part's bytes after its transfer encoding, still in
// the part's own charset. A part with a filename carries an
// `attachmentId` instead of data; an attached message (message/rfc822)
// carries its message as its one child part. For tests: the input is
// trusted to be small.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::testing {

// The message resource {"id", "snippet", "payload", "sizeEstimate"}.
Json gmail_full_form(const std::string& id, std::string_view raw);

}  // namespace qm::testing
