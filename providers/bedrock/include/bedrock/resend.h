// The reply as the engine reads it: reply_resend_stream passes a reply's
// items on, holds finished reasoning blocks back until real content starts,
// and when the reply breaks off before any content it sends the same request
// once more and goes on with the new reply as if it were the first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bedrock/reply.h"
#include "bedrock/retry.h"

namespace qm::bedrock {

// Wraps `first` (read from the response with request id `request_id`). The
// stream keeps its own shares of the transport and the account handle.
std::unique_ptr<ReplySource> reply_resend_stream(std::unique_ptr<ReplySource> first,
                                                 std::optional<std::string> request_id,
                                                 std::shared_ptr<const Transport> transport,
                                                 std::shared_ptr<router::RouterAuth> auth,
                                                 std::string path, std::string body);

}  // namespace qm::bedrock
