/*
 * Carries out project requests by chaining store, settings and file calls, stopping at the first
 * error that matters to the caller. Steps that act on an existing project go through load_project,
 * or hand the root and id to resolve_project_file; those that change it write project.json from
 * the loaded config and then read a fresh view from disk. Order is what keeps a half-finished step
 * harmless: checks come first, supporting files and link records next, and project.json after
 * them. Steps taking a StoreCell pointer can run without a store, while those taking a reference
 * need one.
 */
#include "desktop/projects/project_steps.h"

#include <sys/stat.h>

#include <algorithm>

#include "browser/manager.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/project_image.h"
#include "desktop/projects/projects.h"
#include "tools/paths.h"
#include "tools/retention.h"
#include "tools/trash.h"

namespace qm::desktop {
namespace {

// Both halves come from a single cell.get, so the memory key belongs to the store it travels with.
struct Opened {
  std::shared_ptr<store::Store> store;
  tools::MemoryKey key;
};

Result<Opened, std::string> open_cell(StoreCell& cell) {
  auto pair = cell.get();
  if (!pair.ok()) return Err(pair.error().headline());
  return Opened{pair->first, memory_key_for(pair->second)};
}

// Shared ending of the steps that return a project. It rereads the folder through project_view, so
// the answer shows what is on disk and not the config a step held in memory.
StepJson view_json(const std::string& root, const Opened& opened) {
  StoreLinkedFolderRecords records(opened.store);
  auto view = project_view(root, opened.key, records);
  if (!view.ok()) return Err(view.error());
  return project_view_json(*view);
}

// A figure is either a usage or the text of what went wrong. Failure puts error in place of files
// and bytes, so a trash that can't be measured still leaves the memory history figure readable.
nlohmann::ordered_json usage_json(const std::variant<tools::Usage, std::string>& figure) {
  nlohmann::ordered_json out;
  if (const auto* u = std::get_if<tools::Usage>(&figure)) {
    out["files"] = u->files;
    out["bytes"] = u->bytes;
  } else {
    out["error"] = std::get<std::string>(figure);
  }
  return out;
}

nlohmann::ordered_json storage_json(const tools::RetentionReport& report) {
  nlohmann::ordered_json out;
  out["trash"] = usage_json(report.trash);
  out["memory_history"] = usage_json(report.memory_history);
  return out;
}

Result<void, std::string> write_config(const std::string& root,
                                       const tools::ProjectConfig& config) {
  auto written = tools::write_project_config(root, config);
  if (!written.ok()) return Err(written.error().message);
  return {};
}

// The project file `path` names, linked folders reachable only where this
// computer recorded the link.
Result<std::string, std::string> resolve_linked_file(StoreCell* cell, const std::string& root,
                                                     const std::string& project_id,
                                                     const std::string& path) {
  // Having no cell, or one whose store won't open, is not an error here. The records are then
  // built on a null store and resolve_project_file decides what can be reached.
  std::shared_ptr<store::Store> store;
  if (cell != nullptr) {
    auto handle = cell->handle();
    if (handle.ok()) store = *handle;
  }
  StoreLinkedFolderRecords records(store);
  return resolve_project_file(root, project_id, path, records);
}

}  // namespace

// Asks for no project id, unlike the steps built on load_project: whatever folder holds a readable
// project.json is opened.
StepJson open_project_step(StoreCell& cell, const std::string& path) {
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  return view_json(path, *opened);
}

// A home that doesn't exist yet gives an empty list, not an error, because list_project_homes
// treats ENOENT that way.
StepJson project_homes_step() {
  auto home = projects_home();
  if (!home.ok()) return Err(home.error());
  auto list = list_project_homes(*home);
  if (!list.ok()) return Err(list.error());
  return nlohmann::ordered_json(*list);
}

StepJson create_project_step(StoreCell& cell, const std::string& title) {
  auto home = projects_home();
  if (!home.ok()) return Err(home.error());
  // Opened before the folder is made, so a store that fails to open leaves no new project folder
  // behind.
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  StoreLinkedFolderRecords records(opened->store);
  auto view = create_project_folder(*home, title, opened->key, records);
  if (!view.ok()) return Err(view.error());
  return project_view_json(*view);
}

// Returns the ids of the project's chats, gathered before the folder moves. load_project runs
// first, so a root that now holds another project is refused before anything is touched.
Result<std::vector<Uuid>, std::string> delete_project_step(StoreCell& cell, const std::string& root,
                                                           const std::string& project_id) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  auto id = read_uuid(project_id);
  if (!id.ok()) return Err(id.error());
  auto store = cell.handle();
  if (!store.ok()) return Err(store.error());
  auto sessions = (*store)->sessions(*id);
  if (!sessions.ok()) return Err(sessions.error().headline());
  // Holds each id once, in order of first sight. Sessions A, B, A followed by browser chats B, C
  // give A, B, C.
  std::vector<Uuid> chats;
  for (const auto& s : *sessions) {
    if (std::find(chats.begin(), chats.end(), s.id) == chats.end()) chats.push_back(s.id);
  }
  // Chats the browser pane saw for the project, stored or not.
  for (const auto& chat : browser::manager::global().chats_of_project(*id))
    if (std::find(chats.begin(), chats.end(), chat) == chats.end()) chats.push_back(chat);
  // The move comes last: a failure in the lookups above returns with the project still in place.
  auto trashed = move_to_trash(project->root);
  if (!trashed.ok()) return Err(trashed.error());
  return chats;
}

StepJson update_project_step(StoreCell& cell, const std::string& root,
                             const std::string& project_id, const ProjectChange& change) {
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // Changes only the config in memory, so a refused change leaves project.json as it was.
  auto applied = apply_project_change(project->config, change);
  if (!applied.ok()) return Err(applied.error());
  if (auto w = write_config(project->root, project->config); !w.ok()) return Err(w.error());
  auto view = view_json(project->root, *opened);
  if (!view.ok()) return view;
  // The old icon goes only after project.json has been written with the current one. Removing it
  // earlier could leave the saved settings naming a file that is gone if the write failed.
  auto stale = tools::remove_stale_icon(project->root, project->config.icon);
  if (!stale.ok()) return Err(stale.error().message);
  return view;
}

StepJson set_project_image_step(StoreCell& cell, const std::string& root,
                                const std::string& project_id, const std::string& path) {
  // The picture is prepared before the store or the project is opened, so an unusable image ends
  // the step with nothing changed.
  auto png = prepare_project_image(path);
  if (!png.ok()) return Err(png.error());
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // The image file is saved before the config names it. If write_config then fails, project.json
  // still refers to the previous icon.
  auto icon = tools::save_icon_image(project->root, *png);
  if (!icon.ok()) return Err(icon.error().message);
  project->config.icon = *icon;
  if (auto w = write_config(project->root, project->config); !w.ok()) return Err(w.error());
  return view_json(project->root, *opened);
}

StepJson add_project_folder_step(StoreCell& cell, const std::string& root,
                                 const std::string& project_id, const std::string& path,
                                 bool writable) {
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // Takes the loaded config, which write_config saves below. The path it returns is the one
  // recorded for this computer.
  auto linked = link_folder(project->root, project->config, path, writable);
  if (!linked.ok()) return Err(linked.error());
  StoreLinkedFolderRecords records(opened->store);
  // Recorded first: a folder in project.json is usable only with its record.
  auto recorded = records.record(project->config.id, linked->path);
  if (!recorded.ok()) return Err(recorded.error());
  if (auto w = write_config(project->root, project->config); !w.ok()) return Err(w.error());
  return view_json(project->root, *opened);
}

// An absent writable removes the folder from the project, while true or false sets its access. The
// folder is found by exact name, and an unknown name is refused before anything is written.
StepJson update_project_folder_step(StoreCell& cell, const std::string& root,
                                    const std::string& project_id, const std::string& name,
                                    std::optional<bool> writable) {
  auto opened = open_cell(cell);
  if (!opened.ok()) return Err(opened.error());
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  auto& folders = project->config.folders;
  auto it = std::find_if(folders.begin(), folders.end(),
                         [&](const tools::LinkedFolder& f) { return f.name == name; });
  if (it == folders.end()) return Err(std::string(kFolderNoLongerHere));
  if (!writable) {
    folders.erase(it);
  } else {
    it->writable = *writable;
    StoreLinkedFolderRecords records(opened->store);
    // The real path is recorded when it can be found, otherwise the path as project.json has it,
    // so access can still be changed while the folder is away. If /home/ana/docs is a link to
    // /srv/docs, the record names /srv/docs.
    auto canonical = tools::canonicalize(it->path);
    auto recorded = records.record(project->config.id, canonical.ok() ? *canonical : it->path);
    if (!recorded.ok()) return Err(recorded.error());
  }
  if (auto w = write_config(project->root, project->config); !w.ok()) return Err(w.error());
  return view_json(project->root, *opened);
}

// With no name the project's own folder is opened and no link record is needed. A named folder
// must be in project.json, exist as a directory and be recorded as linked here; failing any of
// these gives the same kFolderNoLongerHere message.
Result<void, std::string> open_project_folder_step(StoreCell* cell, const std::string& root,
                                                   const std::string& project_id,
                                                   const std::optional<std::string>& name) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  if (!name) return open_with_default_app(project->root);
  const auto& folders = project->config.folders;
  auto it = std::find_if(folders.begin(), folders.end(),
                         [&](const tools::LinkedFolder& f) { return f.name == *name; });
  if (it == folders.end()) return Err(std::string(kFolderNoLongerHere));
  // project.json may name anything: only a folder the user linked on this
  // computer is handed to the desktop, by its real path, so that a page, a
  // script or a link to one is never launched as if it were the folder.
  auto canonical = tools::canonicalize(it->path);
  if (!canonical.ok()) return Err(std::string(kFolderNoLongerHere));
  struct stat st;
  // Tests the canonical path, the same one that is opened below, so the check and the launch speak
  // of one target.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err(std::string(kFolderNoLongerHere));
  std::shared_ptr<store::Store> store;
  if (cell != nullptr) {
    auto handle = cell->handle();
    if (handle.ok()) store = *handle;
  }
  StoreLinkedFolderRecords records(store);
  // Either spelling will do, since a record may hold the path as written in project.json or the
  // real one, as update_project_folder_step shows.
  if (!records.user_linked(project->config.id, it->path) &&
      !records.user_linked(project->config.id, *canonical))
    return Err(std::string(kFolderNoLongerHere));
  return open_with_default_app(*canonical);
}

// The figures are the report of prune_retention, so asking for them also runs the retention pass
// that project_view runs on opening.
StepJson project_storage_usage_step(const std::string& root, const std::string& project_id) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  return storage_json(tools::prune_retention(project->root));
}

StepJson empty_project_trash_step(const std::string& root, const std::string& project_id) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // Clearing comes before the report, so the figures returned are those left after the trash was
  // emptied.
  auto emptied = tools::clear_project_trash(project->root);
  if (!emptied.ok()) return Err(emptied.error().message);
  return storage_json(tools::prune_retention(project->root));
}

// Does without the open_refusal_reason check of open_file_step, since the file is shown in the
// file manager and not opened.
Result<void, std::string> reveal_file_step(StoreCell* cell, const std::string& root,
                                           const std::string& project_id, const std::string& path) {
  auto file = resolve_linked_file(cell, root, project_id, path);
  if (!file.ok()) return Err(file.error());
  return reveal_in_file_manager(*file);
}

Result<void, std::string> open_file_step(StoreCell* cell, const std::string& root,
                                         const std::string& project_id, const std::string& path) {
  auto file = resolve_linked_file(cell, root, project_id, path);
  if (!file.ok()) return Err(file.error());
  // Judges the resolved file, not the path asked for, because the resolved file is what the
  // default application receives. A reason, when there is one, becomes the error text.
  if (auto reason = open_refusal_reason(*file)) return Err(*reason);
  return open_with_default_app(*file);
}

Result<std::string, std::string> save_memory_step(StoreCell& cell, const std::string& root,
                                                  const std::string& project_id,
                                                  const std::string& text,
                                                  const std::string& revision) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  // Only the key is needed here, so the step asks for it directly and doesn't go through
  // open_cell.
  auto key = cell.project_memory_key();
  if (!key.ok()) return Err(key.error());
  // The caller's revision goes along with the new text to the checked save; project_view gives out
  // a memory_revision beside the text it reads.
  auto saved = tools::save_project_memory_checked(project->root, *key, text, revision);
  if (!saved.ok()) return Err(saved.error().message);
  return *saved;
}

}  // namespace qm::desktop
