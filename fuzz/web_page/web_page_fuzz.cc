// The page records over arbitrary JSON, as a Firecrawl reply's data may
// hold it: reading hits and documents never fails past its edge, an
// address is always the string the item carried, and clipping keeps a
// prefix of whole characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_limits.h"
#include "base/unicode.h"
#include "search/page.h"

namespace {

void check_clip(const std::string& text) {
  for (size_t limit : {size_t{1}, size_t{3}, size_t{150}}) {
    const qm::search::Clipped clipped = qm::search::clip_text(text, limit);
    if (text.compare(0, clipped.text.size(), clipped.text) != 0) std::abort();
    if (qm::unicode::count_chars(clipped.text) > limit) std::abort();
    if (clipped.cut != (clipped.text.size() < text.size())) std::abort();
  }
}

void check_item(const qm::Json& item) {
  const auto page = qm::search::scraped_page(item);
  if (page) {
    // The address is one the item itself carried, untouched.
    const qm::Json* meta = item.contains("metadata") ? &item["metadata"] : nullptr;
    const bool from_hit = item.contains("url") && item["url"] == page->url;
    const bool from_doc = meta && meta->is_object() && meta->contains("sourceURL") &&
                          (*meta)["sourceURL"] == page->url;
    if (!from_hit && !from_doc) std::abort();
    check_clip(page->title);
    check_clip(page->description);
  }
  (void)qm::search::metadata_text(&item);
  if (item.is_object()) {
    for (const auto& [name, value] : item.items()) (void)qm::search::metadata_text(&value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qm::json_nesting_beyond(text)) return 0;
  const qm::Json value = qm::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  check_item(value);
  if (value.is_object()) {
    auto web = value.find("web");
    if (web != value.end() && web->is_array()) {
      for (const auto& item : *web) check_item(item);
    }
  }
  return 0;
}
