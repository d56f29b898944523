// The skills library: finds the skills a project can use in three sources
// (the user's own library, the application's built-in skills and the
// project's internal skills folder), reads each SKILL.md with its YAML front
// matter, applies the user's settings (switched-off names, reviewed project
// skills) and reads and writes those settings.
//
// Nothing is cached: every load walks the sources again. Loads take no lock
// and may run on any thread at once; the two save_skill_* operations hold
// one process-wide lock from before they read the settings until after they
// have replaced the file, so concurrent changes are all kept.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/error.h"

namespace qm::skills {

using tools::Error;
using tools::TResult;
using tools::TStatus;

// The front matter of one skill, in its written order.
struct SkillMeta {
  std::string name;
  std::string description;
  std::vector<std::string> trigger_hints;
  std::optional<std::string> argument_hint;
  bool operator==(const SkillMeta&) const = default;
};

enum class SkillTier { bundled, user, project };
// "bundled", "user" or "project".
std::string_view skill_tier_text(SkillTier tier);

struct Skill {
  SkillMeta meta;
  std::string body;                    // everything after the closing "---" line
  std::string path;                    // the SKILL.md as the walk found it
  std::string dir;                     // the folder holding SKILL.md
  std::vector<std::string> resources;  // reference files relative to dir, "/" form
  std::string hash;                    // SHA-256 of SKILL.md, lowercase hex
  bool enabled = true;
  bool acknowledged = true;
  bool made_in_chat = false;
  SkillTier tier = SkillTier::user;

  // Not from the project and not written by a chat.
  bool trusted() const { return tier != SkillTier::project && !made_in_chat; }
  // Usable: switched on, and trusted or reviewed.
  bool invocable() const { return enabled && (trusted() || acknowledged); }
};

struct SkillLocations {
  std::string project_skills;  // <root>/.quenmoor/skills
  std::string user_skills;     // <user folder>/skills
  std::string builtin_skills;  // the application's resource folder, as given
  std::string settings_file;   // <user folder>/skills.json
};

struct SkillSettings {
  std::set<std::string> disabled;         // names switched off, any tier
  std::set<std::string> approved_hashes;  // SKILL.md hashes the user reviewed
  bool operator==(const SkillSettings&) const = default;
};

// The user's ".quenmoor" folder in the home folder ($HOME, else the password
// database). Fails when there is no home folder or it is not absolute.
TResult<std::string> user_skills_dir();
// Joins the four paths; touches nothing.
SkillLocations skill_locations(const std::string& project_root, const std::string& builtin_skills,
                               const std::string& user_folder);
// user_skills_dir, then skill_locations.
TResult<SkillLocations> project_skill_locations(const std::string& project_root,
                                                const std::string& builtin_skills);

// Every skill of the three sources, first found wins per name, sorted by
// name. One unreadable or malformed SKILL.md fails the whole load.
TResult<std::vector<Skill>> load_skill_library(const SkillLocations& locations);
// One SKILL.md with the settings applied.
TResult<Skill> read_skill_file(const std::string& path, SkillTier tier,
                               const SkillSettings& settings);

// 1 to 64 bytes of a-z, 0-9 and single inner hyphens.
bool is_valid_skill_name(std::string_view name);
// Parses the YAML front matter text (between the "---" lines). The error
// names the offending key; it is only ever shown as a cause.
TResult<SkillMeta> parse_skill_front_matter(const std::string& yaml);
// The text of a new SKILL.md: front matter whose values always read back as
// the same texts, then the body with trailing white space removed and one
// line feed.
TResult<std::string> render_skill_file(const SkillMeta& meta, std::string_view body);

// Missing file: empty settings. Unreadable or damaged: the sentences users see.
TResult<SkillSettings> load_skill_settings(const std::string& path);
// Creates the folder when needed and replaces the file in one rename.
TStatus save_skill_settings(const SkillSettings& settings, const std::string& path);
// The exact text save_skill_settings writes.
std::string skill_settings_text(const SkillSettings& settings);

void set_skill_enabled(SkillSettings& settings, const std::string& name, bool enabled);
void approve_skill_hash(SkillSettings& settings, const std::string& hash);
// Load, change and save under the skill settings lock.
TStatus save_skill_enabled(const std::string& path, const std::string& name, bool enabled);
TStatus save_skill_acknowledged(const std::string& path, const std::string& hash);

}  // namespace qm::skills
