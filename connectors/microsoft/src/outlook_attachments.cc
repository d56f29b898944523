// Outlook attachments: one attachment described from four lookups that
// travel in one batch, and its bytes fetched within the download limit.
// Only a file attached to the message is described; links to cloud files
// and attached items are refused with what they are.
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "file-guard/text.h"
#include "mail/json_members.h"
#include "mail/text.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;
using mail::MailError;

std::string folder_unchecked(const std::string& name) {
  return "could not check whether the message is in " + name;
}

}  // namespace

// The order is a contract: attachment_info_from_outcomes reads the answers by index as message,
// attachment, junk folder and deleted folder. The ids are joined into the paths without escaping,
// so they must have been checked first. The folders are asked for by Graph's well-known names,
// which do not depend on the mailbox's language.
std::vector<BatchRequest> attachment_lookups(const std::string& message_id,
                                             const std::string& attachment_id) {
  const std::string message = "/me/messages/" + message_id;
  return {
      {message + "?$select=conversationId,from,subject,parentFolderId", std::nullopt, "GET"},
      {message + "/attachments/" + attachment_id + "?$select=id,name,size", std::nullopt, "GET"},
      {"/me/mailFolders/junkemail?$select=id", std::nullopt, "GET"},
      {"/me/mailFolders/deleteditems?$select=id", std::nullopt, "GET"}};
}

// Has three results: the folder's id, an empty optional when the mailbox has no such folder, and
// an error when that could not be settled. The error stops the whole description, since otherwise
// a message in junk could pass as an ordinary one.
Result<std::optional<std::string>, MailError> special_folder_id(const BatchOutcome& outcome,
                                                                const std::string& name) {
  switch (outcome.kind) {
    case BatchOutcome::Kind::answer: {
      auto id = outcome.body.is_object() ? outlook_id(jm::member_or_null(outcome.body, "id"))
                                         : std::nullopt;
      if (!id) {
        return Err(MailError::failure(folder_unchecked(name) +
                                      ": Outlook gave no usable id for it; nothing was saved"));
      }
      return std::optional<std::string>(std::move(*id));
    }
    case BatchOutcome::Kind::not_found:
      // A folder that does not exist cannot hold the message, so this is an answer and not a
      // failure.
      return std::optional<std::string>();
    case BatchOutcome::Kind::failed:
      break;
  }
  // Reached only for a failed lookup; the other two cases have returned inside the switch.
  return Err(
      MailError::failure(folder_unchecked(name) + "; nothing was saved", {outcome.error.text()}));
}

// Works on the answers alone and sends nothing. The folder flags come from comparing the message's
// parent folder with the two special ids.
Result<mail::AttachmentInfo, MailError> attachment_info_from_answers(
    const Json& message, const Json& attachment, const std::optional<std::string>& junk_id,
    const std::optional<std::string>& deleted_id) {
  // Stands in for an answer that is not an object, so each member simply reads as missing. `m` and
  // `a` may refer to it, so it must live as long as they do.
  const Json none = Json::object();
  const Json& m = message.is_object() ? message : none;
  const Json& a = attachment.is_object() ? attachment : none;
  const std::string name = jm::text_member(a, "name").value_or("");
  const auto type = jm::text_member(a, "@odata.type");
  // A missing type differs from the constant as well, so an attachment is refused unless Graph
  // plainly calls it a file.
  if (type != kFileAttachmentType) {
    // 19 is the length of "referenceAttachment", which is matched as the ending of the type name.
    // The size test has to come first: for a shorter name the subtraction would wrap and compare
    // would throw.
    const bool reference = type && type->size() >= 19 &&
                           type->compare(type->size() - 19, 19, "referenceAttachment") == 0;
    const char* description =
        reference ? "a link to a file in OneDrive or SharePoint, not a file in the email"
                  : "an attached email or calendar item, not a file";
    return Err(MailError::failure(
        mail::truncate_chars(fileguard::clean_control_chars(name, 200), 80) +
        " was skipped: it is " + description + ". Only files attached to the email can be saved"));
  }
  // Without the folder both flags below would come out false, as if the message were known to be
  // outside junk and trash, so this is an error instead.
  auto folder = outlook_id(jm::member_or_null(m, "parentFolderId"));
  if (!folder) {
    return Err(MailError::failure(
        "could not check whether the message is in Junk Email or Deleted Items: Outlook did not "
        "say which folder it is in; nothing was saved"));
  }
  mail::AttachmentInfo info;
  // Only the id is kept in the handle; download_attachment needs the message id beside it to build
  // the path.
  info.handle.form = mail::AttachmentHandle::ById{jm::text_member(a, "id").value_or("")};
  info.thread_id = jm::text_member(m, "conversationId").value_or("");
  info.name = name;
  const Json& size = jm::member_or_null(a, "size");
  // The JSON library stores whole numbers as signed or unsigned, and both are accepted. A
  // negative, fractional or missing size leaves the field at its default.
  if (size.is_number_unsigned()) {
    info.size = size.get<uint64_t>();
  } else if (size.is_number_integer() && size.get<int64_t>() >= 0) {
    info.size = static_cast<uint64_t>(size.get<int64_t>());
  }
  info.from = format_address(jm::member_or_null(m, "from"));
  info.subject = jm::text_member(m, "subject");
  // An empty optional, meaning no such folder, makes the flag false without a comparison.
  info.in_spam = junk_id && *junk_id == *folder;
  info.in_trash = deleted_id && *deleted_id == *folder;
  return info;
}

Result<mail::AttachmentInfo, MailError> attachment_info_from_outcomes(
    const std::vector<BatchOutcome>& outcomes) {
  // Guards the fixed indices below, which match the four requests of attachment_lookups.
  if (outcomes.size() != 4) return Err(MailError::failure("no answer"));
  if (!outcomes[0].ok()) return Err(mail_error(outcomes[0].error));
  // Looked at after the message, so a missing message is not reported as a missing attachment.
  if (!outcomes[1].ok()) {
    return Err(
        MailError::failure("that message has no such attachment", {outcomes[1].error.text()}));
  }
  // An error from either folder lookup ends here; an empty id goes on as a valid answer.
  auto junk = special_folder_id(outcomes[2], "Junk Email");
  if (!junk.ok()) return Err(std::move(junk).error());
  auto deleted = special_folder_id(outcomes[3], "Deleted Items");
  if (!deleted.ok()) return Err(std::move(deleted).error());
  return attachment_info_from_answers(outcomes[0].body, outcomes[1].body, *junk, *deleted);
}

mail::MailResult<mail::AttachmentInfo> MicrosoftConnector::attachment_info(
    const mail::ConnectedAccount& account, const std::string& message_id,
    const std::string& attachment_id, const CancellationToken& stop) {
  // The ids go into paths: whatever the tool checked, they are held to
  // Outlook's shape here too.
  if (auto checked = check_outlook_id(mail::IdKind::message, message_id); !checked.ok())
    return Err(MailError::failure(checked.error()));
  if (auto checked = check_outlook_id(mail::IdKind::attachment, attachment_id); !checked.ok())
    return Err(MailError::failure(checked.error()));
  // Four lookups fit in one chunk, so this is one POST, or two when Graph answers some of them as
  // busy. An error here means the batch as a whole failed; a single failed lookup is found in its
  // own outcome.
  auto outcomes = graph_batch(account, attachment_lookups(message_id, attachment_id), stop);
  if (!outcomes.ok()) return Err(mail_error(outcomes.error()));
  return attachment_info_from_outcomes(*outcomes);
}

mail::MailResult<std::string> MicrosoftConnector::download_attachment(
    const mail::ConnectedAccount& account, const std::string& message_id,
    const mail::AttachmentHandle& handle, const CancellationToken& stop) {
  // Only a handle that holds an attachment id can be fetched here. Other forms are refused before
  // any request is made.
  const auto* by_id = std::get_if<mail::AttachmentHandle::ById>(&handle.form);
  if (!by_id) return Err(MailError::failure(kNoAttachmentContent));
  // Both ids are checked again, because the handle may come from a caller that never went through
  // attachment_info, and they go into the path unescaped.
  if (auto checked = check_outlook_id(mail::IdKind::attachment, by_id->id); !checked.ok())
    return Err(MailError::failure(checked.error()));
  if (auto checked = check_outlook_id(mail::IdKind::message, message_id); !checked.ok())
    return Err(MailError::failure(checked.error()));
  auto id = connected_account(account);
  if (!id.ok()) return Err(mail_error(id.error()));
  // The `$value` ending asks Graph for the raw bytes instead of JSON with the content in base64.
  // Reading stops with an error once kAttachmentLimit is passed, so a partial file is not
  // returned.
  auto bytes =
      graph_.download(*id, "/me/messages/" + message_id + "/attachments/" + by_id->id + "/$value",
                      kAttachmentLimit, stop);
  if (!bytes.ok()) return Err(mail_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace qm::connectors::microsoft
