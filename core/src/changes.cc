/*
 * Compares two JSON values by path, and turns loosely typed JSON into short texts. json_changes
 * drives a ChangeWalk, which recurses with one shared path string and collects JSON Pointers to
 * the places that differ; the values themselves are not kept. The list helpers accept JSON of any
 * shape, and input that is not an array gives an empty list instead of an error.
 */
#include "core/changes.h"

#include "base/unicode.h"

namespace qm::core {
namespace {

struct ChangeWalk {
  std::string path;
  Json list = Json::array();
  uint64_t count = 0;
  uint64_t total = 0;

  void record() {
    ++count;
    // The listed paths are held to 2048 bytes of JSON, plus one byte per path in the sum: "/a"
    // costs 4 + 1 = 5. A path that does not fit is left out but still counted, and a shorter one
    // found later may still fit.
    uint64_t cost = json_string_weight_bytes(path) + 1;
    if (total + cost <= 2048) {
      total += cost;
      list.push_back(path);
    }
  }

  // Byte length of the path as a JSON string.
  static uint64_t json_string_weight_bytes(const std::string& text) {
    // The replace handler keeps dump from throwing when a key holds invalid UTF-8.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace).size();
  }

  void compare(const Json& before, const Json& after) {
    // Arrays of different lengths are not matched by index; they are recorded as one change at the
    // array's own path.
    if (before.is_array() && after.is_array() && before.size() == after.size()) {
      for (size_t i = 0; i < before.size(); ++i) {
        size_t keep = path.size();
        path += "/" + std::to_string(i);
        compare(before[i], after[i]);
        path.resize(keep);
      }
      return;
    }
    if (before.is_object() && after.is_object()) {
      for (auto it = after.begin(); it != after.end(); ++it) {
        size_t keep = path.size();
        path += "/" + escape_pointer_token(it.key());
        auto found = before.find(it.key());
        if (found != before.end())
          compare(*found, it.value());
        else
          record();
        path.resize(keep);
      }
      // This second pass finds removed keys: {"a":1,"b":2} against {"b":3,"c":4} lists "/b", "/c",
      // then "/a".
      for (auto it = before.begin(); it != before.end(); ++it) {
        if (after.contains(it.key())) continue;
        size_t keep = path.size();
        path += "/" + escape_pointer_token(it.key());
        record();
        path.resize(keep);
      }
      return;
    }
    if (!json_identical(before, after)) record();
  }
};

// The result points into v, so it holds only while v lives unchanged.
const std::string* string_member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // Unescaped, a slash in a key would read as two path steps; "a/b~c" becomes "a~1b~0c".
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) { return unicode::trim_white_space(text); }

Json json_changes(const Json& before, const Json& after) {
  ChangeWalk walk;
  walk.compare(before, after);
  Json out = Json::object();
  out["changed"] = std::move(walk.list);
  out["changed_count"] = walk.count;
  return out;
}

// Null says the changes are not known, where an empty list and 0 would claim there were none.
Json unknown_changes() { return Json{{"changed", nullptr}, {"changed_count", nullptr}}; }

std::vector<std::string> attachment_lines(const Json* list) {
  std::vector<std::string> lines;
  if (!list || !list->is_array()) return lines;
  for (const auto& e : *list) {
    auto get = [&](const char* name) {
      const auto* s = string_member(e, name);
      return s ? *s : std::string("?");
    };
    lines.push_back("\"" + get("name") + "\" (" + get("kind") + ", " + get("size") + ") from " +
                    get("from") + " \u2014 \"" + get("subject") + "\"");
  }
  return lines;
}

std::vector<std::string> quoted_list(const Json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (v.is_string()) out.push_back("\"" + v.get<std::string>() + "\"");
  }
  return out;
}

std::string address_part(std::string_view text) {
  size_t lt = text.rfind('<');
  size_t gt = text.rfind('>');
  // Without a '<' before the last '>', the whole text is used.
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    return std::string(trim_white_space(text.substr(lt + 1, gt - lt - 1)));
  }
  return std::string(trim_white_space(text));
}

std::vector<std::string> address_list(const Json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (v.is_string()) out.push_back(address_part(v.get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace qm::core
