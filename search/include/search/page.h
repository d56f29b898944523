// The page record of web research: one search hit or scraped document as
// the tools read it out of a Firecrawl reply, and the character clipping of
// what they show. Outside JSON is read without trusting its shape: a value
// of the wrong kind reads as absent, never as a failure. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::search {

struct WebPage {
  std::string url;          // as Firecrawl reported it, untouched
  std::string title;        // "Untitled" when the item has none
  std::string description;  // empty when the item has none
  bool operator==(const WebPage&) const = default;
};

// A hit or a scrape document (an object with markdown, html, rawHtml or
// metadata; its address is metadata.sourceURL) as a page; none when the
// item has no address that is a string.
std::optional<WebPage> scraped_page(const Json& item);

// A metadata value as text: a string itself, an array's elements joined
// with ", " (non-strings as compact JSON), anything else as compact JSON;
// none for absent, null or an empty array. `value` may be null.
std::optional<std::string> metadata_text(const Json* value);

struct Clipped {
  std::string text;
  bool cut = false;
};

// The first `limit` characters (Unicode scalar values; bad UTF-8 counts as
// it reads) of `text`, and whether anything was cut off. A cut never falls
// inside a character. Precondition: limit > 0.
Clipped clip_text(std::string_view text, size_t limit);

}  // namespace qm::search
