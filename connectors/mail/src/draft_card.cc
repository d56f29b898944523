/*
 * Turns the arguments of an e-mail tool call into an approval card, and checks the message again
 * once the user has edited that card. A tool's name first becomes a WriteKind, whose reply and
 * send flags steer the later steps. The card is built from the arguments, or for a reply's
 * recipients and subject from the prepared preview. Edits that come back are merged into the
 * arguments, and the final check compares those merged arguments with the same edits before it
 * settles the placeholders in the body. Nothing is kept between calls, and failures travel back as
 * sentences in a Result.
 */
#include "mail/draft_card.h"

#include "base/unicode.h"
#include "mail/email_helpers.h"
#include "mail/text.h"
#include "tools/tool_frame.h"
#include "ui-components/card_json.h"
#include "ui-components/card_validation.h"

namespace qm::mail {
namespace {

// A label between "[[" and "]]" that a draft turns into "[label]": not
// blank, no bracket, no control character, so it cannot span lines.
bool is_placeholder_label(std::string_view label) {
  if (unicode::trim_white_space(label).empty()) return false;
  size_t i = 0;
  while (i < label.size()) {
    const char32_t c = unicode::next(label, i);
    if (c == U'[' || c == U']' || unicode::is_control(c)) return false;
  }
  return true;
}

}  // namespace

// Lengths are counted in characters, not bytes. A subject exactly at the limit is returned whole.
std::string card_subject(std::string_view subject) {
  const size_t chars = unicode::count_chars(subject);
  if (chars <= kCardSubjectChars) return std::string(subject);
  // The note's own length comes out of the limit: with a 300-character subject the note takes 63
  // characters and the ellipsis one, so the limit less 64 is kept. The subtraction is unsigned, so
  // kCardSubjectChars has to stay larger than the longest note.
  const std::string note =
      " (shortened here; the reply's whole subject has " + std::to_string(chars) + " characters)";
  // The cut text ends in an ellipsis, one character more than it keeps.
  const size_t kept = kCardSubjectChars - unicode::count_chars(note) - 1;
  return truncate_chars(subject, kept) + note;
}

// The first flag is reply, the second send. Names must match exactly; any other tool gives
// nullopt, which email_draft_card turns into an error.
std::optional<WriteKind> write_kind(std::string_view tool) {
  if (tool == "email_draft") return WriteKind{false, false};
  if (tool == "email_send") return WriteKind{false, true};
  if (tool == "email_draft_reply") return WriteKind{true, false};
  if (tool == "email_send_reply") return WriteKind{true, true};
  return std::nullopt;
}

std::string_view outcome_word(const WriteKind& kind) { return kind.send ? "sent" : "drafted"; }

// An absent key and a null count as the same thing: an error when required, otherwise an empty
// list. One refused address fails the whole list, and accepted ones keep their order.
Result<std::vector<std::string>, std::string> recipients_arg(const Json& args, std::string_view key,
                                                             bool required) {
  const std::string name(key);
  const Json* value = arg_member(args, key);
  if (!value || value->is_null()) {
    if (required) return Err(name + " must list at least one recipient");
    return std::vector<std::string>{};
  }
  if (!value->is_array()) return Err(name + " must be an array of email addresses");
  // Types are checked for the whole array first, because the get_ref below needs each element to
  // be a string.
  for (const auto& element : *value)
    if (!element.is_string()) return Err(std::string("recipients must be strings"));
  if (required && value->empty()) return Err(name + " must list at least one recipient");
  if (value->size() > kMaxRecipients)
    return Err(name + " exceeds " + std::to_string(kMaxRecipients) + " recipients");
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    auto checked = check_recipient(element.get_ref<const std::string&>());
    if (!checked.ok()) return Err(std::move(checked).error());
    out.push_back(std::move(checked).value());
  }
  return out;
}

Result<Json, std::string> email_draft_card(std::string_view tool, const Json& args,
                                           const std::optional<Json>& preview) {
  const auto kind = write_kind(tool);
  if (!kind) return Err("the tool " + std::string(tool) + " writes no e-mail");
  ui::EmailDraft draft;
  draft.id = "draft";
  if (kind->reply) {
    // A reply's recipient and subject are the thread's, worked out when the
    // card was prepared; without them the card cannot say where it goes.
    if (!preview || !preview->is_object())
      return Err(std::string("the approval card does not name the reply's recipient"));
    auto to = recipients_arg(*preview, "to", false);
    if (!to.ok()) return Err(std::move(to).error());
    draft.to = std::move(to).value();
    const Json* subject = arg_member(*preview, "subject");
    if (!subject || !subject->is_string())
      return Err(std::string("the approval card does not name the reply's subject"));
    draft.subject = card_subject(subject->get_ref<const std::string&>());
  } else {
    // Not required here, so a new message without recipients still gets a card.
    auto to = recipients_arg(args, "to", false);
    if (!to.ok()) return Err(std::move(to).error());
    auto cc = recipients_arg(args, "cc", false);
    if (!cc.ok()) return Err(std::move(cc).error());
    draft.to = std::move(to).value();
    draft.cc = std::move(cc).value();
    const Json* subject = arg_member(args, "subject");
    if (!subject || !subject->is_string()) return Err(std::string("missing subject"));
    // Unlike a reply's subject, this one is not shortened: the user can edit it, and the text the
    // card returns becomes the message's subject.
    draft.subject = clean_field(subject->get_ref<const std::string&>());
  }
  const Json* body = arg_member(args, "body");
  if (!body || !body->is_string()) return Err(std::string("missing body"));
  draft.body = std::string(unicode::trim_white_space(body->get_ref<const std::string&>()));

  // Called only for its verdict on the texts; the result is not used further. It has to come
  // before the draft is moved into the card. A reply passes no subject, since its card does not
  // let the user edit one.
  auto texts = ui::email_draft_component(
      kind->reply ? std::nullopt : std::optional<std::string>(draft.subject), draft.body);
  if (!texts.ok()) return Err(std::move(texts).error());
  auto card = ui::build_card({ui::Component(std::move(draft))});
  if (!card.ok()) return Err(std::move(card).error());
  return Json{{"card", ui::card_to_json(*card)}, {"send", kind->send}, {"reply", kind->reply}};
}

// The edits must hold the complete new texts, not just the changed ones: body always, and subject
// too for a new message. For a reply the subject stays unset, which the callers test before using
// it.
Result<CardEdits, std::string> read_card_edits(const Json& edits, const WriteKind& kind) {
  const std::string word(outcome_word(kind));
  if (!edits.is_object())
    return Err("the card's edits are not a message, so nothing was " + word + "; ask again");
  // The object's keys come in byte order, so the first refused is the
  // first in sorted order.
  for (const auto& [key, value] : edits.items()) {
    const bool allowed = key == "body" || (!kind.reply && key == "subject");
    if (!allowed)
      return Err("the card's edits change " + key +
                 ", which this card does not let the user edit, so nothing was " + word +
                 "; ask again");
  }
  auto text = [&](const char* key) -> Result<std::string, std::string> {
    const Json* value = arg_member(edits, key);
    if (!value || !value->is_string())
      return Err("the card's edits have no " + std::string(key) + ", so nothing was " + word +
                 "; ask again");
    return value->get<std::string>();
  };
  CardEdits out;
  if (!kind.reply) {
    auto subject = text("subject");
    if (!subject.ok()) return Err(std::move(subject).error());
    out.subject = std::move(subject).value();
  }
  auto body = text("body");
  if (!body.ok()) return Err(std::move(body).error());
  out.body = std::move(body).value();
  return out;
}

Result<Json, std::string> apply_draft_card_edits(const Json& args, const Json& edits,
                                                 const WriteKind& kind) {
  auto read = read_card_edits(edits, kind);
  if (!read.ok()) return Err(std::move(read).error());
  // Works on a copy, so recipients and other members survive the edit unchanged.
  Json revised = args.is_object() ? args : Json::object();
  revised["body"] = read->body;
  if (read->subject) revised["subject"] = *read->subject;
  return revised;
}

Result<std::string, std::string> check_edited_message(const core::ToolContext& ctx,
                                                      const Json& args, std::string_view body,
                                                      const WriteKind& kind) {
  // Without a matching approval that carries edits there is nothing to compare, and only the
  // placeholder step applies.
  if (tools::has_matching_approval(ctx) && ctx.approval->choice) {
    auto edits = read_card_edits(*ctx.approval->choice, kind);
    if (!edits.ok()) return Err(std::move(edits).error());
    const Json* subject = arg_member(args, "subject");
    const Json* written = arg_member(args, "body");
    // The comparison is exact, so even one added space refuses the message. Arguments revised by
    // apply_draft_card_edits pass, as it stores these same strings.
    const bool same = (!edits->subject || (subject && *subject == Json(*edits->subject))) &&
                      written && *written == Json(edits->body);
    if (!same)
      return Err("this message is not the one edited on the approval card, so nothing was " +
                 std::string(outcome_word(kind)) + "; ask again");
  }
  return resolve_placeholders("body", body, kind);
}

Result<std::string, std::string> resolve_placeholders(std::string_view field, std::string_view text,
                                                      const WriteKind& kind) {
  if (kind.send) {
    // Sending is stricter than drafting: the label is not examined, so even a blank or multi-line
    // one refuses. Looking at the first "[[" is enough, since a "]]" after any later one also
    // follows the first.
    const size_t open = text.find("[[");
    if (open != std::string_view::npos && text.find("]]", open + 2) != std::string_view::npos)
      return Err("the " + std::string(field) +
                 " still holds a [[\xE2\x80\xA6]] placeholder the user did not fill in, so "
                 "nothing was sent. Ask the user for the missing fact, or create a draft with " +
                 std::string(kind.reply ? "email_draft_reply" : "email_draft") +
                 " so they can finish it in their mail app");
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("[[", at);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("]]", open + 2);
    // In "Hi [[name]], see" open is 3 and close is 9, so the label is the 4 bytes from 5; the
    // output gets "Hi [name]" and the scan resumes at 11.
    if (close != std::string_view::npos &&
        is_placeholder_label(text.substr(open + 2, close - open - 2))) {
      out.append(text.substr(at, open - at));
      out += '[';
      out.append(text.substr(open + 2, close - open - 2));
      out += ']';
      at = close + 2;
    } else {
      // Not a placeholder: only the text through "[[" is copied, so one that starts inside the
      // rejected span is still found. "[[a [[b]]" becomes "[[a [b]".
      out.append(text.substr(at, open + 2 - at));
      at = open + 2;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace qm::mail
