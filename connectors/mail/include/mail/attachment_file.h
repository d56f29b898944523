// Saving one attachment's bytes into the project's attachments/email folder.
// The two folders are opened one after another from the project folder
// without following links, and everything after that (the temporary file,
// the search for a free name, the move that never replaces, the origin
// mark) is done relative to the last folder's handle, so a folder swapped
// for a link in between cannot send the file outside the project. Blocking;
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::mail {

inline constexpr std::string_view kAttachmentFolder = "attachments/email";
inline constexpr int kMaxNameTries = 100;

// The saved file's project-relative path ("attachments/email/name.ext"), or
// why nothing was saved (the temporary file is gone then). The file is
// marked with the web mail address it came from where the file system
// keeps extended attributes.
Result<std::string, std::string> save_attachment_file(const std::string& project_root,
                                                      std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view bytes,
                                                      std::string_view web_mail_url);

}  // namespace qm::mail
