// The one copy of the JSON lexer over a reply's bytes (see dom_reply_bytes.h
// for why it is compiled in a unit of its own).
#include "dom_reply_bytes.h"

template class nlohmann::detail::lexer<
    qm::Json, nlohmann::detail::iterator_input_adapter<qm::browser::dom_reply::ReplyByte>>;
