/*
 * Turns relative names into canonical absolute paths and refuses those that leave the project or a
 * linked folder, or that reach the internal folder. A name is split into components, its first
 * name may select a linked folder, and the rest is joined to that folder's canonical root. The
 * result is resolved through the file system and then compared name by name, since comparing text
 * before links are followed would say little about the place reached. Reading and creating have
 * separate resolvers, because a new file has no canonical path yet. The walk applies the same
 * containment check to each entry it finds.
 */
#include "tools/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/file_ops.h"
#include "core/paths.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

const char* kEscapes = "path escapes project";
// A NUL ends a name for the system, so the name checked would not be the
// name acted on.
const char* kUnsafe = "unsafe relative path";
const char* kInternal = "Quenmoor internal files are not reachable";

// On Linux a backslash is an ordinary byte of a name, so "a\\b.txt" names
// one file, shown and read back under that name; only "/" separates.
bool is_sep(char c) { return c == '/'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter and a colon count as a drive prefix on this platform too: "C:x" splits into the prefix
// "C:" and the name "x".
bool has_drive_prefix(std::string_view p) {
  return p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':';
}

// "/a//b/" gives "a" and "b"; "." and ".." are kept as names. The views point into the argument,
// which must outlive the result.
std::vector<std::string_view> abs_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// The names of an absolute path one at a time, read in place: the checks
// below run for every entry of a project walk, and splitting both paths into
// lists each time was most of a listing's cost. Repeated and trailing
// slashes separate nothing, as in abs_components.
class Names {
 public:
  explicit Names(std::string_view path) : path_(path) {}
  // The next name; empty once the path is used up.
  std::string_view next() {
    while (at_ < path_.size() && path_[at_] == '/') ++at_;
    const size_t from = at_;
    // find gives npos after the last name, and min turns that into the end of the path. The next
    // call then starts at the end and returns the empty view that stops callers' loops.
    at_ = std::min(path_.find('/', from), path_.size());
    return path_.substr(from, at_ - from);
  }

 private:
  std::string_view path_;
  size_t at_ = 0;
};

// Reads past `base`'s names in `candidate`; false as soon as a name differs
// or `candidate` ends first, so "/p/a" is not a base of "/p/ab", and false
// for a relative candidate of an absolute base (it names a place below the
// working folder, not below the base).
bool skip_base(std::string_view base, std::string_view candidate_path, Names& candidate) {
  if (base.starts_with('/') != candidate_path.starts_with('/')) return false;
  // A base of "/" has no names to compare, so every absolute candidate passes. On success the
  // candidate's cursor stands at its first name below the base, which callers go on reading from.
  Names names(base);
  for (std::string_view name = names.next(); !name.empty(); name = names.next())
    if (candidate.next() != name) return false;
  return true;
}

// Lexical join of a base with grammar components, the way a path join works:
// a root component starts over at "/".
std::string join_components(std::string base, const std::vector<PathComponent>& rest) {
  for (const auto& c : rest) {
    switch (c.kind) {
      case ComponentKind::root:
        // A rooted input drops the base: "/p" joined with "/etc" gives "/etc", which the
        // containment checks then refuse instead of reading it as "/p/etc".
        base = "";
        break;
      case ComponentKind::current:
        base += "/.";
        break;
      case ComponentKind::parent:
        // Kept as written, not cancelled against the name before it: if "a" is a link, "a/.." is
        // the parent of its target, which only the file system can tell.
        base += "/..";
        break;
      case ComponentKind::prefix:
      case ComponentKind::normal:
        base += "/" + c.text;
        break;
    }
  }
  return base.empty() ? "/" : base;
}

// Looks at each component and not just the first, so the internal folder's name is refused at any
// depth.
bool any_internal(const std::vector<PathComponent>& comps) {
  for (const auto& c : comps)
    if (is_internal_name(c.text)) return true;
  return false;
}

TResult<std::string> canonical_root(const ProjectPaths& paths) { return canonicalize(paths.root); }

// The canonical base a relative path resolves against, and the rest.
struct Based {
  // Null for the project's own folder; otherwise points into the caller's ProjectPaths, which must
  // outlive this value.
  const LinkedFolder* folder;
  std::vector<PathComponent> rest;
  std::string base;
};

// The NUL and internal-name checks come before the disk is touched. The internal check sees the
// rest after a linked folder's name has been taken off.
TResult<Based> resolve_base(const ProjectPaths& paths, std::string_view rel) {
  if (!path_has_no_nul(rel)) return Err(Error::plain(kUnsafe));
  auto [folder, rest] = split_linked_folder(paths.folders, rel);
  if (any_internal(rest)) return Err(Error::plain(kInternal));
  auto base = folder ? linked_folder_root(*folder) : canonical_root(paths);
  if (!base) return Err(base.error());
  return Based{folder, std::move(rest), std::move(*base)};
}

// "/a/b" gives "/a", and both "/a" and "/" give "/". Loops that climb with it therefore reach "/"
// and must stop there themselves.
std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string last_name(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool is_plain(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

// Splits by text alone. "./a/./b/.." gives current, a, b and parent: a leading "." is kept so
// callers can refuse it, inner ones are dropped, and ".." stays because links may change its
// meaning.
std::vector<PathComponent> split_path(std::string_view s) {
  std::vector<PathComponent> out;
  size_t i = 0;
  if (has_drive_prefix(s)) {
    out.push_back({ComponentKind::prefix, std::string(s.substr(0, 2))});
    i = 2;
  }
  bool rooted = false;
  if (i < s.size() && is_sep(s[i])) {
    out.push_back({ComponentKind::root, "/"});
    rooted = true;
  }
  bool first = true;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    if (j > i) {
      std::string_view name = s.substr(i, j - i);
      if (name == ".") {
        // After a root or an earlier name, "." adds nothing, so it gets no component.
        if (first && !rooted) out.push_back({ComponentKind::current, "."});
      } else if (name == "..") {
        out.push_back({ComponentKind::parent, ".."});
      } else {
        out.push_back({ComponentKind::normal, std::string(name)});
      }
      first = false;
    }
    i = j;
  }
  return out;
}

// Ignores the case of ASCII letters, so spellings that a case-insensitive disk would treat as the
// same folder are recognised too. The constant must be in lower case, as only the input is folded.
bool is_internal_name(std::string_view name) {
  if (name.size() != kInternalFolder.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInternalFolder[i]) return false;
  }
  return true;
}

bool has_internal_component(std::string_view path) { return any_internal(split_path(path)); }

bool is_not_platform_metadata(std::string_view path) {
  // The last name split_path keeps, found from the end: "." names are
  // dropped and a drive prefix is not part of the first name.
  const size_t start = has_drive_prefix(path) ? 2 : 0;
  size_t end = path.size();
  while (end > start) {
    while (end > start && is_sep(path[end - 1])) --end;
    size_t begin = end;
    while (begin > start && !is_sep(path[begin - 1])) --begin;
    const std::string_view name = path.substr(begin, end - begin);
    // For "a/.DS_Store/." the final "." is skipped and the next name found is ".DS_Store", so the
    // answer is false. A path without a name left gives true.
    if (name != ".") return name != ".DS_Store";
    end = begin;
  }
  return true;
}

// Follows links and removes "." and "..", but works only for a path that exists. It passes a C
// string, which would stop at a NUL, so callers taking outside names check for that first.
// realpath allocates the result, and the unique_ptr frees it.
TResult<std::string> canonicalize(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Err(last_os_error());
  return std::string(resolved.get());
}

// Compares names without touching the disk, so both paths should already be canonical. A folder is
// within itself.
bool path_within(std::string_view base, std::string_view candidate) {
  Names names(candidate);
  return skip_base(base, candidate, names);
}

TResult<std::string> required_relative_path_arg(const Json& args, std::string_view key) {
  const std::string k(key);
  if (!args.is_object() || !args.contains(k) || !args[k].is_string())
    return Err(Error::plain("missing " + k));
  const std::string& text = args[k].get_ref<const std::string&>();
  if (!path_has_no_nul(text)) return Err(Error::plain(kUnsafe));
  // Refuses "/a", "../a", "./a" and "C:a", since each holds a component that isn't a plain name.
  // "a/./b" passes because split_path drops the inner "."; the text is returned as given.
  for (const auto& c : split_path(text))
    if (c.kind != ComponentKind::normal) return Err(Error::plain(kUnsafe));
  return text;
}

std::pair<const LinkedFolder*, std::vector<PathComponent>> split_linked_folder(
    const std::vector<LinkedFolder>& folders, std::string_view path) {
  auto comps = split_path(path);
  // Only a plain first name can select a linked folder. With a linked folder "docs", "docs/a" goes
  // there, while "./docs/a" starts with a current component and stays in the project.
  if (!comps.empty() && comps.front().kind == ComponentKind::normal) {
    for (const auto& f : folders) {
      if (f.name == comps.front().text) {
        comps.erase(comps.begin());
        // The pointer refers to an element of the caller's list, so it is valid only while that
        // list is unchanged.
        return {&f, std::move(comps)};
      }
    }
  }
  return {nullptr, std::move(comps)};
}

// Adds the folder's name to the error, because a bare system error wouldn't tell the user which of
// several linked folders is gone.
TResult<std::string> linked_folder_root(const LinkedFolder& folder) {
  auto c = canonicalize(folder.path);
  if (!c)
    return Err(Error::wrap("the folder " + folder.name +
                               " can't be found; it may have been moved, renamed or disconnected",
                           c.error()));
  return c;
}

// Empty when the folder can't be resolved; check_within_root then relies on the name check alone.
// The canonical path matters because a link elsewhere may lead into the folder.
std::optional<std::string> internal_folder(const ProjectPaths& paths) {
  auto c = canonicalize(paths.root + "/" + std::string(kInternalFolder));
  if (!c) return std::nullopt;
  return *c;
}

TResult<std::string> open_internal_folder(const std::string& root, std::string_view below,
                                          bool create) {
  auto canonical = canonicalize(root);
  if (!canonical) return Err(Error::wrap("couldn't open the project's folder", canonical.error()));
  std::string rel(kInternalFolder);
  if (!below.empty()) rel += "/" + std::string(below);
  // The root may be reached through links, so it is resolved first; below it each step is meant to
  // be a real folder, and the separate message covers the case where one isn't.
  auto opened = file_ops().open_real_folder(*canonical, rel, create);
  if (!opened) {
    if (opened.error() == FileOpsErrc::not_real_folder)
      return Err(
          Error::plain("the project's folder " + core::slash_path(rel) + " isn't a real folder"));
    return Err(from_file_error(opened.error()));
  }
  // A root of "/" is replaced by nothing, so the result doesn't start with two slashes.
  return (*canonical == "/" ? std::string() : *canonical) + "/" + rel;
}

TStatus check_within_root(const std::optional<std::string>& internal, std::string_view base,
                          std::string_view candidate) {
  Names names(candidate);
  if (!skip_base(base, candidate, names)) return Err(Error::plain(kEscapes));
  // The candidate is meant to be canonical; a "." or ".." name or a NUL left
  // in it would make the names compared differ from the place acted on.
  for (std::string_view name = names.next(); !name.empty(); name = names.next()) {
    if (name == "." || name == "..") return Err(Error::plain(kEscapes));
    if (!path_has_no_nul(name)) return Err(Error::plain(kUnsafe));
    if (is_internal_name(name)) return Err(Error::plain(kInternal));
  }
  // Catches what the name check can't. If a linked folder's root lies inside the internal folder,
  // the internal name is part of the base, which was skipped above, and is not among the names
  // just read.
  if (internal && path_within(*internal, candidate)) return Err(Error::plain(kInternal));
  return {};
}

namespace {

// Where `path` leads as far as it exists: the links of every existing
// prefix followed as the kernel follows them, the missing rest joined by
// name ("." dropped, ".." taking off the last name). It decides whether a
// path that does not resolve still leaves the project, so that a missing
// file outside answers as an existing one does. Gives up on a link loop by
// answering the path reached so far, which the caller then checks.
std::string resolve_as_far_as_exists(const std::string& path) {
  std::vector<std::string> todo;
  for (auto name : abs_components(path)) todo.emplace_back(name);
  // The list is used as a stack with the next name at the back, so a link's target can be put in
  // front of the names still waiting.
  std::reverse(todo.begin(), todo.end());
  std::string reached;  // canonical; "" stands for "/"
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Takes off the last name of the path already resolved, so ".." after a link leaves the
      // link's target, as the kernel does it.
      reached = parent_of(reached.empty() ? "/" : reached);
      if (reached == "/") reached.clear();
      continue;
    }
    const std::string next = reached + "/" + name;
    struct stat st {};
    // After the first missing name the disk is not asked again, even if a later ".." climbs back;
    // the rest is joined by name.
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      reached = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      reached = next;
      continue;
    }
    // The count covers the whole path and matches Linux's own limit of 40 links, so a loop ends
    // here.
    if (++links > 40) return next;
    std::string target(static_cast<size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts a long target without an error. A result that fills the
    // buffer may be cut, so it isn't used.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return next;
    target.resize(static_cast<size_t>(n));
    // An absolute target starts again from "/". A relative one goes on from the link's own folder,
    // because the link's name was never added to the path reached.
    if (target.starts_with('/')) reached.clear();
    auto names = abs_components(target);
    // Pushed last name first. With "/p" reached and a link to "../x", the next names taken are
    // ".." and "x", giving "/x".
    for (auto it = names.rbegin(); it != names.rend(); ++it) todo.emplace_back(*it);
  }
  return reached.empty() ? "/" : reached;
}

}  // namespace

// For existing files: resolves the joined path through the file system and then checks the place
// it leads to, so a link inside the project that points out of it is refused.
TResult<std::string> resolve_project_path(const ProjectPaths& paths, std::string_view rel) {
  auto based = resolve_base(paths, rel);
  if (!based) return Err(based.error());
  const std::string joined = join_components(based->base, based->rest);
  auto canonical = canonicalize(joined);
  if (!canonical) {
    // Containment is decided before existence: whether a file outside the
    // project exists is none of the caller's business.
    const std::string reached = resolve_as_far_as_exists(joined);
    // With base "/p", a missing "../x" leads to "/x" and is reported as escaping, just as an
    // existing one would be. Only a missing path inside the base gets the system's error.
    if (!path_within(based->base, reached)) return Err(Error::plain(kEscapes));
    return Err(canonical.error());
  }
  if (!path_within(based->base, *canonical)) return Err(Error::plain(kEscapes));
  QM_TRY_VOID(check_within_root(internal_folder(paths), based->base, *canonical));
  return canonical;
}

// For files to be written, which may not exist yet: resolves the nearest existing ancestor, adds
// the missing names, checks the result, creates the folders and then resolves and checks again.
TResult<std::string> resolve_new_file_path(const ProjectPaths& paths, std::string_view rel) {
  if (!path_has_no_nul(rel)) return Err(Error::plain(kUnsafe));
  auto [folder, rest] = split_linked_folder(paths.folders, rel);
  if (any_internal(rest)) return Err(Error::plain(kInternal));
  std::string base;
  if (folder) {
    // Only linked folders carry this flag, and it is tested before anything on disk is looked at
    // or made.
    if (!folder->writable)
      return Err(Error::plain(folder->name +
                              " is read-only in this project; save the file in the project's own "
                              "folder instead"));
    if (rest.empty()) return Err(Error::plain("name a file inside " + folder->name));
    auto root = linked_folder_root(*folder);
    if (!root) return Err(root.error());
    base = std::move(*root);
  } else {
    auto root = canonical_root(paths);
    if (!root) return Err(root.error());
    base = std::move(*root);
  }
  const std::string target = join_components(base, rest);
  // Components have no trailing slashes, so "a/" names "a". A target ending in ".." names no file
  // and is refused.
  if (!is_plain(last_name(target))) return Err(Error::plain("missing file name"));
  if (target == "/") return Err(Error::plain("no parent"));

  // Nearest existing ancestor, and the part still to be made below it.
  std::string ancestor = parent_of(target);
  struct stat st;
  // stat follows links, so a link to a missing place counts as absent and the climb goes on above
  // it.
  while (::stat(ancestor.c_str(), &st) != 0) {
    if (ancestor == "/") return Err(Error::plain("no parent"));
    ancestor = parent_of(ancestor);
  }
  const auto target_parts = abs_components(target);
  const auto ancestor_parts = abs_components(ancestor);
  std::string below;
  // The ancestor was cut from the target by whole names, so its count is the index of the first
  // missing one. For "/p/new/a.txt" with only "/p" existing, the loop starts at 1 and builds
  // "/new/a.txt".
  for (size_t i = ancestor_parts.size(); i < target_parts.size(); ++i) {
    // These names are about to be created, and a ".." among them could lead somewhere the checks
    // on the joined path didn't see.
    if (!is_plain(target_parts[i])) return Err(Error::plain(kUnsafe));
    below += "/" + std::string(target_parts[i]);
  }
  auto canonical_ancestor = canonicalize(ancestor);
  if (!canonical_ancestor) return Err(canonical_ancestor.error());
  std::string joined = *canonical_ancestor == "/" ? below : *canonical_ancestor + below;
  // Must come before create_directories, so a refused path leaves no new folders behind.
  if (!path_within(base, joined)) return Err(Error::plain(kEscapes));
  const auto internal = internal_folder(paths);
  QM_TRY_VOID(check_within_root(internal, base, joined));

  // If the target already exists, perhaps as a link, the place it leads to has to pass as well,
  // because writing to it could act on that place.
  if (auto existing = canonicalize(target)) {
    QM_TRY_VOID(check_within_root(internal, base, *existing));
  }
  const std::string parent = parent_of(joined);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err(Error::from_errno(ec.value()));
  // Resolved again after the folders are made, since the disk may have changed since the ancestor
  // was examined. The returned path is built from this parent.
  auto canonical_parent = canonicalize(parent);
  if (!canonical_parent) return Err(canonical_parent.error());
  // Also refuses an empty path in the project: the target is then the base itself, and its parent
  // lies outside.
  if (!path_within(base, *canonical_parent)) return Err(Error::plain(kEscapes));
  std::string result =
      (*canonical_parent == "/" ? std::string() : *canonical_parent) + "/" + last_name(joined);
  QM_TRY_VOID(check_within_root(internal, base, result));
  return result;
}

// Returns the canonical base and the rest as text, without asking whether the file exists. ".."
// stays in the rest, so this result has not been through a containment check.
TResult<std::pair<std::string, std::string>> resolve_user_path(const ProjectPaths& paths,
                                                               std::string_view rel) {
  auto based = resolve_base(paths, rel);
  if (!based) return Err(based.error());
  std::string rest;
  for (const auto& c : based->rest) {
    if (!rest.empty()) rest += "/";
    rest += c.text;
  }
  return std::make_pair(std::move(based->base), std::move(rest));
}

// Chooses the root to walk from the first name alone; the rest of the path is not examined here.
TResult<WalkRoot> walk_root_for_path(const ProjectPaths& paths, std::string_view rel) {
  if (!path_has_no_nul(rel)) return Err(Error::plain(kUnsafe));
  auto [folder, rest] = split_linked_folder(paths.folders, rel);
  if (folder) {
    auto root = linked_folder_root(*folder);
    if (!root) return Err(root.error());
    return WalkRoot{std::move(*root), folder->name};
  }
  auto root = canonical_root(paths);
  if (!root) return Err(root.error());
  return WalkRoot{std::move(*root), std::nullopt};
}

// Roots that can't be resolved are left out, so a disconnected linked folder doesn't hide the
// others. The first element is the project only when its own folder resolves.
std::vector<WalkRoot> project_roots(const ProjectPaths& paths) {
  std::vector<WalkRoot> roots;
  if (auto root = canonical_root(paths)) roots.push_back({std::move(*root), std::nullopt});
  for (const auto& f : paths.folders)
    if (auto root = canonicalize(f.path)) roots.push_back({std::move(*root), f.name});
  return roots;
}

// For a root "/p" named "docs", "/p/a/b" becomes "docs/a/b" and "/p" becomes "docs". The project's
// unnamed root gives "" for itself, and a path outside the root gives no value.
std::optional<std::string> display_relative_path(const WalkRoot& root, std::string_view path) {
  Names names(path);
  if (!skip_base(root.path, path, names)) return std::nullopt;
  std::string text;
  text.reserve(path.size());
  for (std::string_view name = names.next(); !name.empty(); name = names.next()) {
    if (!text.empty()) text += '/';
    text += name;
  }
  text = core::slash_path(text);
  if (!root.name) return text;
  return text.empty() ? *root.name : *root.name + "/" + text;
}

std::optional<std::string> canonical_relative_path(const ProjectPaths& paths,
                                                   const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical) return std::nullopt;
  const auto roots = project_roots(paths);
  // Linked folders are tried before the project, so a file in a linked folder that lies inside the
  // project is shown under the linked name.
  for (size_t i = 1; i < roots.size(); ++i)
    if (auto d = display_relative_path(roots[i], *canonical)) return d;
  if (!roots.empty()) return display_relative_path(roots[0], *canonical);
  return std::nullopt;
}

bool is_walkable_entry(const std::optional<std::string>& internal, std::string_view root,
                       const std::string& entry) {
  // Tested on the entry's own name as well, because a link with the internal name may resolve to a
  // place whose path no longer shows it.
  if (is_internal_name(last_name(entry))) return false;
  auto canonical = canonicalize(entry);
  if (!canonical) return false;
  return check_within_root(internal, root, *canonical).ok();
}

namespace {

// Holds references to project_walk's arguments, so it must not outlive that call.
struct Walker {
  const WalkRoot& root;
  const std::optional<std::string>& internal;
  int max_depth;
  const std::function<bool(const WalkItem&)>& visit;

  bool emit_error(const Error& e, int depth) {
    WalkItem item;
    // Points to the caller's error, valid only while the visitor runs. The visitor's answer
    // decides whether the walk goes on.
    item.error = &e;
    item.depth = depth;
    return visit(item);
  }

  // A non-link entry's canonical path is its folder's canonical path and its
  // name, so only links need the file system to resolve them.
  bool walkable(WalkEntry& entry) {
    if (is_internal_name(last_name(entry.path))) return false;
    if (entry.type == EntryType::symlink) {
      auto c = canonicalize(entry.path);
      if (!c) return false;
      // From here the containment check sees the link's target, so a link leading out of the root
      // is left out.
      entry.canonical = std::move(*c);
    }
    return check_within_root(internal, root.path, entry.canonical).ok();
  }

  // Returns false when the visitor stopped the walk.
  bool walk_folder(const std::string& path, const std::string& canonical, int depth) {
    // The folder's own depth: its entries are one level further down.
    const int level = depth - 1;
    auto fd = file_ops().open_folder_to_list(path);
    if (!fd) return emit_error(io_error_at(from_file_error(fd.error()), path), level);
    DIR* dir = ::fdopendir(fd->get());
    if (!dir) return emit_error(io_error_at(last_os_error(), path), level);
    // fdopendir has taken the descriptor over, and closedir will close it. Without this release it
    // would be closed twice; if fdopendir fails, the holder still owns it.
    fd->release();
    struct DirGuard {
      DIR* d;
      ~DirGuard() { ::closedir(d); }
    } guard{dir};
    while (true) {
      // Cleared for each entry because the visitor and nested walks may leave errno set, which
      // would make a normal end of the folder look like a failure.
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) return emit_error(io_error_at(last_os_error(), path), level);
        return true;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      WalkEntry entry;
      entry.path = path + "/" + std::string(name);
      entry.canonical = canonical + "/" + std::string(name);
      entry.depth = depth;
      unsigned char type = d->d_type;
      // Some file systems don't report a type with the entry, so it is asked for separately, with
      // lstat so that a link is seen as a link.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(entry.path.c_str(), &st) != 0) {
          if (!emit_error(io_error_at(last_os_error(), entry.path), depth)) return false;
          continue;
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      entry.type = type == DT_DIR   ? EntryType::folder
                   : type == DT_LNK ? EntryType::symlink
                   : type == DT_REG ? EntryType::file
                                    : EntryType::other;
      // Entries that don't pass are skipped without an error, and since this comes before the
      // descent, nothing below them is visited.
      if (!walkable(entry)) continue;
      WalkItem item;
      item.entry = &entry;
      item.depth = depth;
      if (!visit(item)) return false;
      // Links have their own type and are never entered, so a link back to a parent can't make the
      // walk endless. With a maximum depth of 1, the start's entries are visited but their
      // contents aren't.
      if (entry.type == EntryType::folder && depth < max_depth) {
        if (!walk_folder(entry.path, entry.canonical, depth + 1)) return false;
      }
    }
  }
};

}  // namespace

void project_walk(const std::string& start, const WalkRoot& root,
                  const std::optional<std::string>& internal, int max_depth,
                  const std::function<bool(const WalkItem&)>& visit) {
  Walker w{root, internal, max_depth, visit};
  WalkEntry entry;
  entry.path = start;
  entry.depth = 0;
  struct stat st;
  if (::lstat(start.c_str(), &st) != 0) {
    w.emit_error(io_error_at(last_os_error(), start), 0);
    return;
  }
  entry.type = S_ISDIR(st.st_mode)   ? EntryType::folder
               : S_ISLNK(st.st_mode) ? EntryType::symlink
               : S_ISREG(st.st_mode) ? EntryType::file
                                     : EntryType::other;
  auto canonical = canonicalize(start);
  // A start that can't be resolved, such as a link to a missing place, ends the walk without an
  // item.
  if (!canonical) return;
  entry.canonical = *canonical;
  if (entry.type != EntryType::symlink && !w.walkable(entry)) return;
  if (entry.type == EntryType::symlink && !is_walkable_entry(internal, root.path, start)) return;
  WalkItem item;
  item.entry = &entry;
  if (!visit(item)) return;
  // The start is depth 0 and its entries depth 1. A maximum of 0 visits the start alone, and a
  // start that is a link is visited but not entered.
  if (entry.type == EntryType::folder && max_depth > 0)
    w.walk_folder(entry.path, entry.canonical, 1);
}

}  // namespace qm::tools
