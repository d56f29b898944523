// The YAML front matter of SKILL.md: reading with our own type and
// duplicate-key checks (yaml-cpp keeps both pairs of a repeated key and
// reads any scalar as text), and writing values that always read back as the
// same texts.
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>

#include "skills/library.h"
#include "tools/text.h"

namespace qm::skills {
namespace {

bool is_null(const YAML::Node& node) { return node.IsNull() || !node.IsDefined(); }

TResult<std::string> text_value(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return Err(Error::plain(key + ": invalid type: " +
                            (is_null(node)       ? std::string("null")
                             : node.IsSequence() ? std::string("sequence")
                                                 : std::string("map")) +
                            ", expected a string"));
  }
  return node.Scalar();
}

}  // namespace

TResult<SkillMeta> parse_skill_front_matter(const std::string& yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return Err(Error::plain(e.what()));
  }
  if (!is_null(root) && !root.IsMap()) {
    return Err(Error::plain("invalid type: expected a mapping of skill fields"));
  }
  SkillMeta meta;
  bool has_name = false, has_description = false;
  std::set<std::string> seen;
  if (root.IsMap()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // not one of our keys
      const std::string key = it->first.Scalar();
      if (key != "name" && key != "description" && key != "trigger_hints" &&
          key != "argument_hint") {
        continue;
      }
      if (!seen.insert(key).second) return Err(Error::plain("duplicate field `" + key + "`"));
      const YAML::Node value = it->second;
      if (key == "name") {
        auto text = text_value(value, key);
        if (!text) return Err(text.error());
        meta.name = *text;
        has_name = true;
      } else if (key == "description") {
        auto text = text_value(value, key);
        if (!text) return Err(text.error());
        meta.description = *text;
        has_description = true;
      } else if (key == "argument_hint") {
        if (is_null(value)) continue;
        auto text = text_value(value, key);
        if (!text) return Err(text.error());
        meta.argument_hint = *text;
      } else {
        if (!value.IsSequence()) {
          return Err(Error::plain("trigger_hints: invalid type, expected a sequence"));
        }
        for (const auto& item : value) {
          auto text = text_value(item, "trigger_hints");
          if (!text) return Err(text.error());
          meta.trigger_hints.push_back(*text);
        }
      }
    }
  }
  if (!has_name) return Err(Error::plain("missing field `name`"));
  if (!has_description) return Err(Error::plain("missing field `description`"));
  return meta;
}

TResult<std::string> render_skill_file(const SkillMeta& meta, std::string_view body) {
  if (!is_valid_skill_name(meta.name)) {
    return Err(Error::plain("skill names must be short kebab-case, like engagement-letter"));
  }
  // Every text double-quoted: line breaks become escapes, so the front matter
  // never holds a "---" line of its own, and no value changes type on reading.
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << meta.name;
  out << YAML::Key << "description" << YAML::Value << YAML::DoubleQuoted << meta.description;
  out << YAML::Key << "trigger_hints" << YAML::Value << YAML::BeginSeq;
  for (const auto& hint : meta.trigger_hints) out << YAML::DoubleQuoted << hint;
  out << YAML::EndSeq;
  if (meta.argument_hint) {
    out << YAML::Key << "argument_hint" << YAML::Value << YAML::DoubleQuoted << *meta.argument_hint;
  }
  out << YAML::EndMap;
  if (!out.good())
    return Err(Error::plain("the skill front matter could not be written: " + out.GetLastError()));
  std::string front = out.c_str();
  if (front.empty() || front.back() != '\n') front += '\n';

  // Trailing white space in the Unicode sense; invalid UTF-8 is cut nowhere.
  size_t end = body.size();
  if (tools::is_valid_utf8(body)) {
    end = 0;
    for (size_t pos = 0; pos < body.size();) {
      const uint32_t c = tools::utf8_next(body, pos);
      if (!tools::is_unicode_space(c)) end = pos;
    }
  }
  std::string text = "---\n" + front + "---\n";
  text.append(body.substr(0, end));
  text += '\n';
  return text;
}

}  // namespace qm::skills
