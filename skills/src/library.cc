// Finding and reading skills: the three sources, the walk, one SKILL.md.
#include "skills/library.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/file_ops.h"
#include "base/log.h"
#include "base/quote.h"
#include "core/paths.h"
#include "internal.h"
#include "tools/paths.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace qm::skills {
namespace fs = std::filesystem;
namespace {

// Turns folders on disk into a sorted list of skills, one per name. load_skill_library reads the
// settings first, then walks the user, built-in and project folders in that order and passes each
// SKILL.md to read_skill_file. That function checks and splits the text, applies the settings and
// gathers the reference files next to it. The order of the sources decides which skill keeps a
// name. A settings error, a walk error or a bad skill file ends the load, except for the skipped
// files described in the loop.
constexpr int kWalkDepth = 3;  // levels below a source or a skill folder
constexpr size_t kMaxResources = 50;

Error error_from_code(const std::error_code& ec) {
  Error e = Error::from_errno(ec.value());
  // Keeps the error from reaching the user without a text when the errno lookup yields none.
  if (e.message.empty()) e.message = ec.message();
  return e;
}

}  // namespace

// Outside the unnamed namespace because internal.h declares it for the other skills sources.
TResult<std::string> read_whole_file(const std::string& path, uint64_t cap) {
  auto bytes = file_ops().read_regular(path, cap);
  if (!bytes) return Err(tools::from_file_error(bytes.error()));
  return std::move(*bytes);
}

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_resource_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  // Only the text after the last dot counts, in any ASCII case: "notes.v2.MD" gives "md" and
  // passes, while "notes.md.bak" fails.
  const std::string ext = lower_ascii(file_name.substr(dot + 1));
  return ext == "md" || ext == "txt" || ext == "csv" || ext == "json";
}

// Reference files in the order the file system lists them; walk errors are
// skipped and the skill keeps what was found.
std::vector<std::string> collect_resources(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Depth counts from 0 for direct children, so with a limit of 3 the entries at depth 2 are
    // still seen but not entered: "a/b/c.md" is found, "a/b/c/d.md" is not.
    if (it.depth() >= kWalkDepth - 1) it.disable_recursion_pending();
    std::error_code type_ec;
    // is_regular_file follows links, so the second test is what keeps a link to a regular file out
    // of the list.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = tools::utf8_lossy(it->path().filename().string());
    if (name == "SKILL.md" || name.starts_with(".") || !is_resource_extension(name)) continue;
    found.push_back(core::slash_path(it->path().lexically_relative(dir).string()));
    // When a folder holds more than 50 matching files, the listing order decides which are kept.
    if (found.size() >= kMaxResources) break;
  }
  return found;
}

// True when a folder between the source and the skill file's own folder
// holds a SKILL.md: the file is one of that skill's files.
bool inside_another_skill(const fs::path& source, const fs::path& file) {
  const fs::path top = source.lexically_normal();
  // For <source>/a/refs/SKILL.md the climb starts at <source>/a and looks for a SKILL.md there.
  // For <source>/a/SKILL.md it starts at the source itself, which is not longer than top, so the
  // answer is false at once. has_relative_path ends the climb at the root, whose parent is itself.
  for (fs::path folder = file.parent_path().parent_path();
       folder.native().size() > top.native().size() && folder.has_relative_path();
       folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(folder / "SKILL.md", ec).type() == fs::file_type::regular) return true;
  }
  return false;
}

// symlink_status doesn't follow links, so a link to a regular file is not plain; neither is a path
// whose status can't be read.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::string_view skill_tier_text(SkillTier tier) {
  switch (tier) {
    case SkillTier::bundled:
      return "bundled";
    case SkillTier::user:
      return "user";
    case SkillTier::project:
      return "project";
  }
  return "user";
}

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  // Remembers the last character so that two hyphens in a row fail: "a-b" passes, "a--b" stops at
  // the second hyphen.
  char previous = 0;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

TResult<std::string> user_skills_dir() {
  std::string home;
  // A HOME that is set but empty or relative is not replaced from the password database; it fails
  // the check below.
  if (const char* env = std::getenv("HOME"); env != nullptr) {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty() || home.front() != '/') {
    return Err(Error::plain(
        "Quenmoor can't find your home folder, so it can't find your skills library or skill "
        "settings"));
  }
  return (fs::path(home) / ".quenmoor").string();
}

SkillLocations skill_locations(const std::string& project_root, const std::string& builtin_skills,
                               const std::string& user_folder) {
  return SkillLocations{
      (fs::path(project_root) / ".quenmoor" / "skills").string(),
      (fs::path(user_folder) / "skills").string(),
      builtin_skills,
      (fs::path(user_folder) / "skills.json").string(),
  };
}

TResult<SkillLocations> project_skill_locations(const std::string& project_root,
                                                const std::string& builtin_skills) {
  auto user = user_skills_dir();
  if (!user) return Err(user.error());
  return skill_locations(project_root, builtin_skills, *user);
}

TResult<Skill> read_skill_file(const std::string& path, SkillTier tier,
                               const SkillSettings& settings) {
  auto bytes = read_whole_file(path, kMaxSkillFileBytes);
  if (!bytes) return Err(tools::io_error_at(bytes.error(), path));
  const std::string& text = *bytes;
  // Checked before any parsing, so the name, description and body taken from this text are valid
  // UTF-8 slices of it.
  if (!tools::is_valid_utf8(text)) {
    return Err(
        Error::plain("stream did not contain valid UTF-8 at path " + quote_for_message(path)));
  }
  // The opening line must be exact: a byte order mark, a leading blank line or a CRLF ending is
  // refused here.
  if (!text.starts_with("---\n")) return Err(Error::plain("skill missing YAML front matter"));
  // In "---\nname: a\n---\nHi" the search finds close = 11. The front matter is then the 7 bytes
  // from 4, "name: a", and the body starts at 11 + 5 = 16, past the whole closing marker.
  const size_t close = text.find("\n---\n", 4);
  if (close == std::string::npos) return Err(Error::plain("skill has unterminated front matter"));
  auto meta = parse_skill_front_matter(text.substr(4, close - 4));
  if (!meta) return Err(Error::wrap("invalid skill front matter", meta.error()));
  if (!is_valid_skill_name(meta->name)) {
    return Err(Error::plain("invalid skill name " + quote_for_message(meta->name)));
  }
  const fs::path file(path);
  if (!file.has_parent_path()) return Err(Error::plain("skill has no parent directory"));

  Skill skill;
  skill.meta = std::move(*meta);
  skill.body = text.substr(close + 5);
  skill.path = path;
  skill.dir = file.parent_path().string();
  // Covers the whole file, front matter included, so any edit changes the hash and a project skill
  // must be reviewed again.
  skill.hash = tools::sha256_hex(text);
  std::error_code ec;
  skill.made_in_chat = fs::symlink_status(fs::path(skill.dir) / ".made-in-chat", ec).type() !=
                           fs::file_type::not_found &&
                       !ec;
  skill.enabled = !settings.disabled.contains(skill.meta.name);
  // Only project skills need a reviewed hash; the other tiers count as acknowledged from the
  // start.
  skill.acknowledged = tier != SkillTier::project || settings.approved_hashes.contains(skill.hash);
  skill.resources = collect_resources(skill.dir);
  skill.tier = tier;
  return skill;
}

TResult<std::vector<Skill>> load_skill_library(const SkillLocations& locations) {
  auto settings = load_skill_settings(locations.settings_file);
  if (!settings) return Err(settings.error());

  std::vector<Skill> skills;
  // Earlier sources win a name, so a project skill can't replace a user or built-in one of the
  // same name.
  const std::pair<const std::string*, SkillTier> sources[] = {
      {&locations.user_skills, SkillTier::user},
      {&locations.builtin_skills, SkillTier::bundled},
      {&locations.project_skills, SkillTier::project},
  };
  for (const auto& [folder, tier] : sources) {
    std::error_code ec;
    // A missing folder is no error. The user and project folders are passed over silently, and
    // only a missing built-in folder is logged.
    if (!fs::is_directory(*folder, ec)) {
      if (tier == SkillTier::bundled) {
        log::warn("tolvane_skills",
                  "bundled skills folder is missing, so the built-in skills are unavailable",
                  {{"folder", *folder}});
      }
      continue;
    }
    fs::recursive_directory_iterator it(*folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The same depth rule as for reference files: a SKILL.md is found directly in the source or
      // up to two folders below it.
      if (it.depth() >= kWalkDepth - 1) it.disable_recursion_pending();
      if (it->path().filename() != "SKILL.md") continue;
      auto skill = read_skill_file(it->path().string(), tier, *settings);
      // Applies only after a failed read. A nested SKILL.md that reads well goes on and is listed
      // as a skill of its own.
      if (!skill && (inside_another_skill(*folder, it->path()) || !is_plain_file(it->path()))) {
        // A SKILL.md among another skill's files, or a link or pipe in a
        // SKILL.md's place, is no skill the user made: it costs only itself.
        log::warn(
            "tolvane_skills", "a skill file can't be read, so that skill is skipped",
            {{"path", tools::utf8_lossy(it->path().string())}, {"error", skill.error().message}});
        continue;
      }
      // What remains is a plain SKILL.md in a skill's own place; its error fails the load rather
      // than letting the skill vanish unnoticed.
      if (!skill) return Err(skill.error());
      // The check ignores enabled and acknowledged, so a switched-off user skill still holds its
      // name and hides a built-in one.
      const bool taken = std::any_of(skills.begin(), skills.end(), [&](const Skill& s) {
        return s.meta.name == skill->meta.name;
      });
      if (!taken) skills.push_back(std::move(*skill));
    }
    // A failed increment also ends the loop, so this check tells a broken walk from a finished
    // one.
    if (ec) return Err(tools::io_error_at(error_from_code(ec), *folder));
  }
  // Replaces the source and directory order, so the order of the result doesn't depend on how the
  // file system lists entries.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const Skill& a, const Skill& b) { return a.meta.name < b.meta.name; });
  return skills;
}

}  // namespace qm::skills
