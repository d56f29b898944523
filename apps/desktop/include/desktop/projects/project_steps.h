// The blocking steps behind the project commands (open, list, create,
// change, delete, link folders, icon image, storage and trash, reveal and
// open files, save memory). Each answers its JSON (compact, keys in order)
// or one sentence; the command layer runs it on a blocking worker and adds
// its task-failure text when the step could not run at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "desktop/projects/project_records.h"
#include "desktop/state/store_cell.h"

namespace qm::desktop {

inline constexpr const char* kFolderNoLongerHere = "That folder is no longer in this project";

using StepJson = Result<nlohmann::ordered_json, std::string>;

StepJson open_project_step(StoreCell& cell, const std::string& path);
StepJson project_homes_step();
StepJson create_project_step(StoreCell& cell, const std::string& title);
// The project's chat ids (the command closes their browser pages, then
// answers null); the folder goes to the desktop's trash.
Result<std::vector<Uuid>, std::string> delete_project_step(StoreCell& cell, const std::string& root,
                                                           const std::string& project_id);
StepJson update_project_step(StoreCell& cell, const std::string& root,
                             const std::string& project_id, const ProjectChange& change);
StepJson set_project_image_step(StoreCell& cell, const std::string& root,
                                const std::string& project_id, const std::string& path);
// Links the folder and records on this computer that the user linked it.
StepJson add_project_folder_step(StoreCell& cell, const std::string& root,
                                 const std::string& project_id, const std::string& path,
                                 bool writable);
// `writable` none removes the folder; a value sets its access and records
// the link on this computer (a folder copied in with project.json becomes
// usable once the user chooses its access here).
StepJson update_project_folder_step(StoreCell& cell, const std::string& root,
                                    const std::string& project_id, const std::string& name,
                                    std::optional<bool> writable);
// A linked folder opens only when it is a folder the user linked on this
// computer (`cell` gives that record); the project folder itself always.
Result<void, std::string> open_project_folder_step(StoreCell* cell, const std::string& root,
                                                   const std::string& project_id,
                                                   const std::optional<std::string>& name);
// {trash, memory_history}, each {files, bytes} or {error}.
StepJson project_storage_usage_step(const std::string& root, const std::string& project_id);
StepJson empty_project_trash_step(const std::string& root, const std::string& project_id);
// `cell` gives this computer's record of linked folders; none (or a store
// that cannot open) leaves only the project folder itself reachable.
Result<void, std::string> reveal_file_step(StoreCell* cell, const std::string& root,
                                           const std::string& project_id, const std::string& path);
Result<void, std::string> open_file_step(StoreCell* cell, const std::string& root,
                                         const std::string& project_id, const std::string& path);
// The new revision text.
Result<std::string, std::string> save_memory_step(StoreCell& cell, const std::string& root,
                                                  const std::string& project_id,
                                                  const std::string& text,
                                                  const std::string& revision);

}  // namespace qm::desktop
