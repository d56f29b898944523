/*
 * Turns loosely shaped JSON into page records and cuts text by character. scraped_page first
 * settles which of two shapes an item has, then reads the same three fields by different rules. A
 * hit's fields must be strings, while a document's title and description go through metadata_text,
 * which also accepts arrays, numbers and objects.
 */
#include "search/page.h"

#include "base/unicode.h"
#include "exchange.h"

namespace qm::search {
namespace {

using detail::member_of;

std::optional<std::string> string_member(const Json& object, const char* name) {
  const Json* value = member_of(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only presence counts, so even a null member marks a document, and its top-level url is then
// ignored.
bool is_scrape_document(const Json& item) {
  for (const char* name : {"markdown", "html", "rawHtml", "metadata"}) {
    if (member_of(item, name) != nullptr) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> metadata_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    if (value->empty()) return std::nullopt;
    std::string joined;
    // A flag, not joined.empty(), marks the first element, so ["", "a"] reads as ", a".
    bool first = true;
    for (const Json& element : *value) {
      if (!first) joined += ", ";
      first = false;
      joined += element.is_string() ? element.get<std::string>() : to_json_text(element);
    }
    return joined;
  }
  return to_json_text(*value);
}

std::optional<WebPage> scraped_page(const Json& item) {
  std::optional<std::string> url, title, description;
  if (is_scrape_document(item)) {
    const Json* metadata = member_of(item, "metadata");
    static const Json kNull;
    const Json& meta = metadata != nullptr ? *metadata : kNull;
    url = string_member(meta, "sourceURL");
    title = metadata_text(member_of(meta, "title"));
    description = metadata_text(member_of(meta, "description"));
  } else {
    url = string_member(item, "url");
    title = string_member(item, "title");
    description = string_member(item, "description");
  }
  if (!url) return std::nullopt;
  return WebPage{std::move(*url), title.value_or("Untitled"), description.value_or("")};
}

Clipped clip_text(std::string_view text, size_t limit) {
  size_t i = 0;
  size_t count = 0;
  // next moves i past one character, so i stays on a boundary. With limit 3, "abcd" stops at i = 3
  // of 4 and is cut; "abc" ends at its size and is not.
  while (i < text.size() && count < limit) {
    unicode::next(text, i);
    ++count;
  }
  return Clipped{std::string(text.substr(0, i)), i < text.size()};
}

}  // namespace qm::search
