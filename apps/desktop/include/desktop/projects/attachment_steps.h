// The blocking steps behind the attachment commands: files the user chose
// in the file dialog and an image pasted from the clipboard become project
// files the next message can carry. Images are checked and cached for the
// model here, so a picture the model could not take is refused before the
// message is sent. Neither step uses the store; each runs on a blocking
// worker and answers its record or one sentence.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/attachments.h"
#include "tools/error.h"
#include "tools/image_guard.h"

namespace qm::desktop {

inline constexpr const char* kCantBeAttached = " can't be attached: ";
inline constexpr const char* kPastedUnreadable = "The pasted image could not be read.";
inline constexpr const char* kPastedTooLarge =
    "The pasted image is larger than the 50 MB limit for images.";
inline constexpr const char* kPastedCantAttach = "The pasted image can't be attached: ";
inline constexpr const char* kNoFreePastedName = "could not find a free name for the pasted image";
inline constexpr int kPastedNameTries = 100;

// {path, sha256, bytes, copied}
nlohmann::ordered_json attached_file_json(const tools::AttachedFile& file);

// Every image among `paths` is checked and cached first, so one bad image
// attaches nothing; then each path is attached in order (copied into
// `attachments` unless it already lies in the project).
Result<std::vector<tools::AttachedFile>, std::string> attach_files_step(
    const tools::ImageGuard& guard, const std::string& root, const std::string& project_id,
    const std::vector<std::string>& paths);

// `data` is standard Base64 with canonical padding; `local` is the local
// time of the paste, which names the file "pasted-%Y-%m-%d-at-%H.%M.%S".
Result<tools::AttachedFile, std::string> attach_pasted_image_step(const tools::ImageGuard& guard,
                                                                  const std::string& root,
                                                                  const std::string& project_id,
                                                                  std::string_view data,
                                                                  const std::tm& local);

}  // namespace qm::desktop
