/*
 * Finds long digit runs in a text with one left-to-right scan, swaps them for numbered markers,
 * and carries that scan through a JSON request. The id-to-name table must be collected first,
 * since walk_object uses it to choose the keep list of a tool result. walk and walk_object call
 * each other down the tree: `keep` is null in free mode, and becomes a list on entering the
 * arguments or content of a tool part, where it stays in force for everything below. `changed` is
 * shared by the whole recursion and is only ever set.
 */
#include "hooks/redaction.h"

#include <algorithm>

#include "base/unicode.h"
#include "hooks/notion.h"

namespace qm::hooks {
namespace {

// The length of the decimal digit at `i` in bytes, 0 when there is none
// there. ASCII digits are answered without decoding.
size_t digit_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return (b0 >= '0' && b0 <= '9') ? 1 : 0;
  // next moves `after` past the character, so the difference is its length in bytes: an
  // Arabic-Indic digit takes two bytes but counts as one digit of the run.
  size_t after = i;
  const char32_t c = unicode::next(s, after);
  return unicode::is_decimal_digit(c) ? after - i : 0;
}

// The end of the separator-and-digit step at `i` (one hyphen, or one or two
// spaces, or nothing, then a digit), or 0 when the run ends at `i`.
size_t step_at(std::string_view s, size_t i, size_t& digit_len, bool& separated) {
  if (size_t d = digit_at(s, i)) {
    digit_len = d;
    separated = false;
    return i + d;
  }
  // The digit must follow the hyphen directly: in "12--34" and "12- 34" the run ends after "12".
  if (i < s.size() && s[i] == '-') {
    if (size_t d = digit_at(s, i + 1)) {
      digit_len = d;
      separated = true;
      return i + 1 + d;
    }
    return 0;
  }
  if (i < s.size() && s[i] == ' ') {
    if (size_t d = digit_at(s, i + 1)) {
      digit_len = d;
      separated = true;
      return i + 1 + d;
    }
    // Two spaces are the limit; with a third the run ends before the first of them.
    if (i + 1 < s.size() && s[i + 1] == ' ') {
      if (size_t d = digit_at(s, i + 2)) {
        digit_len = d;
        separated = true;
        return i + 2 + d;
      }
    }
  }
  // Zero can stand for "no step" because a real step ends past at least one digit.
  return 0;
}

bool contains(const std::vector<std::string_view>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Decides whether a kept key is skipped whole. Flat values are; nested ones are walked with the
// same list. For create_skill, "files": ["a"] is left alone, while in "files": [{"path": "a",
// "note": "123456789"}] the path is kept and the note is masked.
bool is_plain_texts(const Json& value) {
  if (value.is_string()) return true;
  if (value.is_array() || value.is_object()) {
    return std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
  }
  return false;
}

// The pointer looks into the object and is lost once the object is replaced, as mask_keys may do.
const std::string* text_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Declared ahead because walk and walk_object call each other.
void walk(Json& value, const ToolNames& names, const std::vector<std::string_view>* keep,
          bool& changed);

// A reasoning part whose payload carries the provider's signature: the
// provider checks the signature over the exact text, so the part goes back
// as it came, as encrypted reasoning does.
bool is_signed_reasoning(const Json& object, const std::string* type) {
  if (type == nullptr || *type != "reasoning") return false;
  const auto payload = object.find("payload");
  if (payload == object.end() || !payload->is_object()) return false;
  // A missing or empty signature leaves the part to be masked like the rest.
  const std::string* signature = text_member(*payload, "signature");
  return signature != nullptr && !signature->empty();
}

// Object keys are outside text like the values (a tool result can key its
// rows by account number). The markers of one object's keys are numbered
// on from one key to the next, so no two masked keys collide.
void mask_keys(Json& object, bool& changed) {
  bool any = false;
  for (auto it = object.begin(); it != object.end() && !any; ++it)
    any = !redact_identifiers(it.key()).replacements.empty();
  // Without a hit the object is left in place, with `changed` untouched.
  if (!any) return;
  Json masked = Json::object();
  size_t next = 1;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Two keys with one number each get markers 1 and 2, as `next` goes from 1 to 2 to 3.
    Redacted key = redact_identifiers_from(it.key(), next);
    next += key.replacements.size();
    std::string name = key.replacements.empty() ? it.key() : std::move(key.text);
    // A key that already reads like a marker keeps its value apart.
    while (masked.contains(name)) name += "_";
    // Only moved here, not masked: walk_object walks the values after this function returns.
    masked[name] = std::move(*it);
  }
  object = std::move(masked);
  changed = true;
}

void walk_object(Json& object, const ToolNames& names, const std::vector<std::string_view>* keep,
                 bool& changed) {
  const std::string* type = text_member(object, "type");
  // Comes before mask_keys, so an image object keeps its keys and values alike, also inside tool
  // arguments or results.
  if (type != nullptr && *type == "image") return;
  // Applies in free mode only: data inside a tool's arguments or result that merely has this shape
  // is masked as usual.
  if (keep == nullptr && is_signed_reasoning(object, type)) return;
  mask_keys(object, changed);
  // Looked up again because mask_keys may have replaced the object the first pointer looked into.
  type = text_member(object, "type");
  // Inside arguments or content the list of the enclosing tool part rules at every depth. A nested
  // object with type "tool_call" does not bring its own list, and an "id" is kept only when
  // listed.
  if (keep != nullptr) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!keep->empty() && contains(*keep, it.key()) && is_plain_texts(*it)) continue;
      walk(*it, names, keep, changed);
    }
    return;
  }
  // Free mode: a tool call or result brings its own keep list for its
  // arguments or content.
  std::optional<std::vector<std::string_view>> part;
  if (type != nullptr && *type == "tool_call") {
    const std::string* name = text_member(object, "name");
    // A call without a name, or a tool without a row, gives an empty list. That still differs from
    // null: the arguments are walked in keep mode with nothing kept.
    part = kept_fields(name ? std::string_view(*name) : std::string_view());
  } else if (type != nullptr && *type == "tool_result") {
    const std::string* id = text_member(object, "id");
    std::string_view tool;
    if (id != nullptr) {
      if (const auto found = names.find(*id); found != names.end()) tool = found->second;
    }
    part = kept_fields(tool);
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    // These stay as they came. A masked id would no longer tie a result to its call, and altered
    // encrypted content could not be decrypted.
    if (key == "id" || key == "call_id" || key == "encrypted_content") continue;
    if (part && (key == "args" || key == "content")) {
      walk(*it, names, &*part, changed);
    } else {
      walk(*it, names, nullptr, changed);
    }
  }
}

void walk(Json& value, const ToolNames& names, const std::vector<std::string_view>* keep,
          bool& changed) {
  if (value.is_string()) {
    Redacted redacted = redact_identifiers(value.get_ref<const std::string&>());
    if (!redacted.replacements.empty()) {
      value = std::move(redacted.text);
      changed = true;
    }
  } else if (value.is_array()) {
    for (Json& element : value) walk(element, names, keep, changed);
  } else if (value.is_object()) {
    walk_object(value, names, keep, changed);
  }
}

// Records an object before descending into its members, so a tool_call nested in another's
// arguments is recorded as well, and wins if it repeats the id.
void collect(const Json& value, ToolNames& names) {
  if (value.is_array()) {
    for (const Json& element : value) collect(element, names);
  } else if (value.is_object()) {
    const std::string* type = text_member(value, "type");
    const std::string* id = text_member(value, "id");
    const std::string* name = text_member(value, "name");
    if (type != nullptr && *type == "tool_call" && id != nullptr && name != nullptr) {
      names[*id] = *name;
    }
    for (const Json& member : value) collect(member, names);
  }
}

}  // namespace

Redacted redact_identifiers(std::string_view text) { return redact_identifiers_from(text, 1); }

// Each run is taken at full length before it is judged. In "ref 1234-5678 90" it spans bytes 4 to
// 16 and holds 10 digits, so the result is "ref [IDENTIFIER_1]".
Redacted redact_identifiers_from(std::string_view text, size_t first_number) {
  Redacted out;
  size_t copied = 0;  // text before this offset is already in out.text
  size_t i = 0;
  while (i < text.size()) {
    // Most bytes are ASCII letters and punctuation: skip them without a call.
    const auto b = static_cast<unsigned char>(text[i]);
    // Bytes below '0' go negative and wrap to large unsigned values, so one comparison rules out
    // both sides of the digits. Bytes from 0x80 to 0xC1 cannot start a UTF-8 character.
    if ((b < 0x80 && static_cast<unsigned>(b - '0') > 9u) || (b >= 0x80 && b < 0xC2)) {
      ++i;
      continue;
    }
    const size_t first = digit_at(text, i);
    // One byte is enough after a non-digit character: the test above skips its continuation bytes.
    if (first == 0) {
      ++i;
      continue;
    }
    const size_t start = i;
    size_t end = i + first;
    size_t digits = 1;
    bool separated = false;
    while (true) {
      size_t digit_len = 0;
      bool step_separated = false;
      const size_t next = step_at(text, end, digit_len, step_separated);
      if (next == 0) break;
      // The end moves only past a digit, so a trailing hyphen or space stays outside the run.
      end = next;
      ++digits;
      separated = separated || step_separated;
    }
    // The date "2024-01-15" has 8 digits and stays. Twenty digits in one piece stay too, but are
    // masked once a single space or hyphen splits them.
    const bool replace = (digits >= 9 && digits <= 19) || (digits >= 20 && separated);
    if (replace) {
      if (out.replacements.empty()) out.text.reserve(text.size());
      out.text.append(text.substr(copied, start - copied));
      std::string marker =
          "[IDENTIFIER_" + std::to_string(out.replacements.size() + first_number) + "]";
      out.text += marker;
      out.replacements.push_back({std::move(marker), std::string(text.substr(start, end - start))});
      copied = end;
    }
    // The scan resumes after the run even when it was left alone. Going on from its second digit
    // would find 19 digits in an unbroken run of 20 and mask them.
    i = end;
  }
  if (out.replacements.empty()) {
    out.text.assign(text);
  } else {
    out.text.append(text.substr(copied));
  }
  return out;
}

ToolNames collect_tool_call_names(const Json& value) {
  ToolNames names;
  collect(value, names);
  return names;
}

void redact_request_texts(Json& value, const ToolNames& names,
                          const std::vector<std::string_view>* keep, bool& changed) {
  walk(value, names, keep, changed);
}

// One list per tool serves both the call's arguments and the result's content. Lists cannot be
// shared between tools: "from" is a path in rename_file and is kept, but in email_search it is not
// listed and is masked.
std::vector<std::string_view> kept_fields(std::string_view tool) {
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> kTable = {
      {"list_files", {"folder", "files"}},
      {"read_file", {"path"}},
      {"read_docx", {"path"}},
      {"read_pdf", {"path"}},
      {"read_xlsx", {"path"}},
      {"view_image", {"path"}},
      {"search_files", {"path"}},
      {"rename_file", {"from", "to"}},
      {"delete_file", {"path", "trash_path"}},
      {"create_docx", {"filename", "path", "preview"}},
      {"edit_docx", {"path", "original", "previous_version"}},
      {"create_pdf", {"filename", "path"}},
      {"create_html", {"filename", "path", "previous_version"}},
      {"run_python", {"inputs", "output_files", "path", "previous_version"}},
      {"create_dashboard", {"path", "folder", "previous_version", "previous_files"}},
      {"update_dashboard_data", {"path", "folder", "previous_version"}},
      {"load_skill", {"resources"}},
      {"read_skill_resource", {"path"}},
      {"create_skill", {"path", "location", "files"}},
      {"browser_upload_file", {"path"}},
      {"search_chats", {"chats"}},
      {"read_chat", {"chat"}},
      {"email_search", {"thread_ids", "page_token", "next_page_token"}},
      {"email_read_thread", {"thread_id", "attachments"}},
      {"email_draft", {"draft_id"}},
      {"email_draft_reply", {"thread_id", "draft_id"}},
      {"email_send", {"thread_id", "message_id"}},
      {"email_send_reply", {"thread_id", "message_id"}},
      {"email_save_attachments", {"attachments", "attachment", "path", "thread"}},
      {"email_organise", {"thread_ids", "changed", "thread"}},
      {"calendar_create_event", {"event_id"}},
      {"browser_tabs", {"id"}},
      {"browser_switch_tab", {"tab", "id"}},
      {"browser_close_tab", {"tab", "id"}},
  };
  const auto it = kTable.find(tool);
  return it == kTable.end() ? std::vector<std::string_view>() : it->second;
}

// Tools other than these two are looked up in the Notion table; an empty list makes
// WebEgressRedact allow the call as it is.
std::vector<std::string_view> egress_fields(std::string_view tool) {
  if (tool == "web_search") return {"query"};
  if (tool == "email_search") return {"text", "subject", "from", "to", "folder"};
  const auto notion = notion_egress_fields(tool);
  return std::vector<std::string_view>(notion.begin(), notion.end());
}

}  // namespace qm::hooks
