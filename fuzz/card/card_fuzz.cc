// The readers of cards from outside bytes: the model's ask_user arguments,
// stored cards and the interface's answers. None may crash; a card the
// model's reader accepts must read back from its stored form unchanged, and
// answers to it must check without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "ui-components/card_answers.h"
#include "ui-components/card_json.h"
#include "ui-components/questions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qm::ui::card_from_json_text(text);
  (void)qm::ui::answers_from_json_text(text);
  const qm::Json value = qm::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto card = qm::ui::questions_from_arguments(value);
  if (card.ok()) {
    const auto stored = qm::ui::card_from_json_text(qm::ui::card_json_text(*card));
    if (!stored.ok() || !(*stored == *card)) std::abort();
    (void)qm::ui::parse_card_answers(*card, qm::Json{{"skipped_all", true}});
  }
  return 0;
}
