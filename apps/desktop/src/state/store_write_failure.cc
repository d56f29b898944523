/*
 * Chooses the sentence for a chat that couldn't be saved. A full disk and a folder that can't be
 * written to get advice, with the folder named when the database path is known; other codes return
 * the store's own headline.
 */
#include "desktop/state/store_write_failure.h"

#include "tools/text.h"

namespace qm::desktop {

std::string store_write_failure_text(std::string_view code, std::string_view headline,
                                     const std::optional<std::filesystem::path>& db_path) {
  // ", /home/u/.local/share/Tolvane Co," when the folder is known.
  const std::string named =
      db_path ? ", " + tools::utf8_lossy(db_path->parent_path().string()) + "," : "";
  if (code == "disk_full")
    return "The disk that holds Quenmoor's data folder" + named +
           " is full, so Quenmoor couldn't save this chat. Free some space, then try again.";
  if (code == "read_only" || code == "permission_denied")
    return "Quenmoor's data folder" + named +
           " can't be written to, so Quenmoor couldn't save this chat. Check its permissions, "
           "then try again.";
  // The folder isn't added here, because an unknown headline has no fixed place to fit it in.
  return std::string(headline);
}

}  // namespace qm::desktop
