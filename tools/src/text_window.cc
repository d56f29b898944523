/*
 * Serves a long text to a tool's caller one part at a time. Offsets and totals count UTF-8
 * characters while the cutting works on bytes, so read_text_window converts between the two, and
 * text_window_result writes the offsets for the next call into the JSON answer.
 */
#include "tools/text_window.h"

#include "core/json_writer.h"
#include "tools/text.h"

namespace qm::tools {

TResult<TextWindow> read_text_window(std::string_view text, uint64_t offset) {
  TextWindow w;
  w.total_characters = utf8_count(text);
  // Offset 0 passes even for an empty text.
  if (offset > 0 && offset >= w.total_characters)
    return Err(Error::plain("offset " + std::to_string(offset) + " is past the end: the text has " +
                            std::to_string(w.total_characters) + " characters"));
  w.offset = offset;
  const std::string_view rest = text.substr(utf8_offset_of(text, offset));
  const size_t cut = core::json_budget_cut(rest, 25000);
  if (cut < rest.size()) {
    size_t end = cut;
    const size_t nl = rest.substr(0, cut).rfind('\n');
    // A part ends after its last line break only when that keeps about three quarters of the cut:
    // with a cut of 20000, nl + 1 must be at least 15000.
    if (nl != std::string_view::npos && nl + 1 >= cut - cut / 4) end = nl + 1;
    w.text = rest.substr(0, end);
    w.has_more = true;
    w.next_offset = offset + utf8_count(w.text);
  } else {
    w.text = rest;
  }
  return w;
}

void text_window_result(const TextWindow& w, Json& object, std::string_view tool_name) {
  if (!w.has_more && w.offset == 0) return;
  object["offset"] = w.offset;
  object["next_offset"] = w.has_more ? Json(w.next_offset) : Json(nullptr);
  object["total_characters"] = w.total_characters;
  if (w.has_more) {
    object["note"] = "This is part of the text: characters " + std::to_string(w.offset) + " to " +
                     std::to_string(w.next_offset - 1) + " of " +
                     std::to_string(w.total_characters) + ". Call " + std::string(tool_name) +
                     " with offset " + std::to_string(w.next_offset) + " to read the next part.";
  }
}

}  // namespace qm::tools
