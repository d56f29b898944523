// The readers of cards from outside bytes: the model's ask_user arguments,
// stored cards, the placeholders of drafts and the interface's answers. None
// may crash; a card the model's reader accepts must read back from its
// stored form unchanged; a placeholder parse must give the text back; and
// answers the checker accepts must be accepted again, unchanged, from what
// is stored of them.
//
// An input holding a NUL byte is a card (ask_user arguments or a stored
// card) before the NUL and the interface's answers to it after; JSON text
// never holds a raw NUL, so the two halves stay JSON. Without a NUL the input
// is read as each kind in turn, and as answers to a fixed card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ui-components/card_answers.h"
#include "ui-components/card_json.h"
#include "ui-components/placeholders.h"
#include "ui-components/questions.h"

namespace {

using qm::Json;
namespace ui = qm::ui;

constexpr std::string_view kFixedCard =
    R"({"questions":[{"kind":"text_field","id":"name","header":"Name","label":"Client?","required":false},)"
    R"({"kind":"choice","id":"tone","header":"Tone","label":"Which tone?","options":["Warm","Formal"]}]})";

void check_placeholders(std::string_view text) {
  const auto segments = ui::parse_placeholders(text);
  if (!segments.ok()) {
    (void)ui::placeholder_error_message("body", segments.error());
    return;
  }
  std::string back;
  for (const auto& segment : *segments)
    back += segment.kind == ui::TextSegment::Kind::placeholder ? "[[" + segment.text + "]]"
                                                               : segment.text;
  if (back != text) std::abort();
  (void)ui::check_placeholder_lines(text, *segments, "body");
}

void check_answers(const ui::Card& card, std::string_view text) {
  (void)ui::answers_from_json_text(text);
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  const auto reply = ui::parse_card_answers(card, value);
  if (!reply.ok()) return;
  (void)ui::answers_result(*reply, card);
  const auto stored = ui::answers_from_json_text(ui::answers_json_text(*reply));
  if (!stored.ok() || !(*stored == *reply)) std::abort();
  const auto again = ui::parse_card_answers(card, ui::answers_to_json(*reply));
  if (!again.ok() || !(*again == *reply)) std::abort();
}

// The card the text describes, as the model's arguments or as a stored card.
std::optional<ui::Card> read_card(std::string_view text) {
  if (auto stored = ui::card_from_json_text(text); stored.ok()) return *stored;
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto card = ui::questions_from_arguments(value);
  if (!card.ok()) return std::nullopt;
  const auto stored = ui::card_from_json_text(ui::card_json_text(*card));
  if (!stored.ok() || !(*stored == *card)) std::abort();
  (void)ui::parse_card_answers(*card, Json{{"skipped_all", true}});
  return *card;
}

const ui::Card& fixed_card() {
  static const ui::Card card = *read_card(kFixedCard);
  return card;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    if (const auto card = read_card(input.substr(0, nul)))
      check_answers(*card, input.substr(nul + 1));
    return 0;
  }
  (void)read_card(input);
  check_placeholders(input);
  check_answers(fixed_card(), input);
  return 0;
}
