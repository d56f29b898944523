/*
 * Works out each reply from the request alone: the user's last words, and the calls and results
 * recorded since, are read into a `Turn`, and keywords in those words choose a path. A path looks
 * for the results it needs, returns the next tool call while one is missing, and ends with plain
 * text once it has enough. One path therefore runs over several requests with no state kept in
 * between; the record in the request is what moves it forward. The reply is then cut into
 * event-stream frames, with one content block per step.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "demo_model/demo_model.h"
#include "fake_router/event_stream_encoder.h"

namespace qm::testing {
namespace {

// What the demonstration can show, each with the words that ask for it.
constexpr const char* kPaths =
    "- **review** the letter: I read the Word document and propose two changes, tracked, for "
    "your approval\n"
    "- **total** the invoices: I read the workbook and run Python in the sandbox to write a "
    "summary workbook\n"
    "- **draft** a letter: I write a Word document from the notes\n"
    "- **pdf**: I read the PDF and quote its first lines\n"
    "- **find** details: I search the project's text files for amounts, dates and deadlines\n"
    "- **skill**: I propose a reusable skill, which waits for your approval\n"
    "- **ask**: I ask you a question with choices\n"
    "- **long**: a long answer, there to be stopped\n";

// Works byte by byte, so the result is as long as the input; `review` relies on this when it uses
// a position found in the lower-case copy to cut the original text. The `unsigned char` parameter
// is needed because `tolower` is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Splits at each byte that is not a letter or digit and lower-cases the rest: "Re-total Q3!" gives
// "re", "total" and "q3".
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Matches the start of a word, not its middle: "ask" is found in "asked" but not in "task". The
// starts must be in lower case, as the words are.
bool mentions(const std::vector<std::string>& words, std::initializer_list<const char*> starts) {
  for (const std::string& w : words)
    for (const char* s : starts)
      if (w.rfind(s, 0) == 0) return true;
  return false;
}

// Gives null for a missing key and for a value that is not an object, so callers can look into any
// shape of request without a check of their own. The pointer leads into `j` and is good only while
// `j` lives unchanged.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty string all come back as "", so callers treat
// empty as absent.
std::string string_at(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// One call the model made in this turn, with its result once it came.
struct Call {
  std::string id, name;
  Json input;
  // Stays false while the request holds no result for the call; `last_call` and `stopped` then
  // pass over it.
  bool answered = false;
  // True just when the result's status is "error".
  bool failed = false;
  Json content;      // the result's JSON, when it is JSON
  std::string text;  // the result's text
};

// The turn as the request shows it: what the user asked last, whether the
// chat had earlier turns, and the calls made since.
struct Turn {
  // Each text block of the message, with a line break after it.
  std::string asked;
  // Counts assistant messages before the user's last words, not those of this turn, so it stays
  // the same while the turn's calls come and go.
  bool earlier = false;
  int number = 0;  // of the user's messages in the chat, this one's (from 1)
  // In the order of the request: `stopped` looks at the last one, and their count goes into the
  // next call's id.
  std::vector<Call> calls;
  bool readable = false;
};

// Tool results also come in messages with the role "user"; a text block is what tells the user's
// own words from them.
bool has_text(const Json& message) {
  const Json* content = member(message, "content");
  if (!content || !content->is_array()) return false;
  for (const Json& b : *content)
    if (member(b, "text") && (*member(b, "text")).is_string()) return true;
  return false;
}

// The line break after each block keeps the last word of one from running into the first word of
// the next when `words_of` splits the text.
std::string text_of(const Json& message) {
  std::string out;
  const Json* content = member(message, "content");
  if (!content || !content->is_array()) return out;
  for (const Json& b : *content)
    if (const Json* t = member(b, "text"); t && t->is_string()) out += t->get<std::string>() + "\n";
  return out;
}

// Fills both forms a path may want: the first JSON item becomes `content`, and the text items are
// joined into `text` with nothing between them. An answer without a content list still counts as
// answered, with both left empty.
void read_result(const Json& result, Call& call) {
  call.answered = true;
  call.failed = string_at(result, "status") == "error";
  const Json* content = member(result, "content");
  if (!content || !content->is_array()) return;
  for (const Json& item : *content) {
    if (const Json* j = member(item, "json"); j && call.content.is_null()) call.content = *j;
    if (const Json* t = member(item, "text"); t && t->is_string())
      call.text += t->get<std::string>();
  }
  // A result given as text may still be JSON.
  if (call.content.is_null() && !call.text.empty() && call.text.front() == '{') {
    // With `false` as the third argument a text that does not parse gives a discarded value
    // instead of an exception; that value is not an object, so `content` stays null.
    Json parsed = Json::parse(call.text, nullptr, false);
    if (parsed.is_object()) call.content = std::move(parsed);
  }
}

// Takes the messages from the user's last words on as the current turn. For user "total",
// assistant `toolUse`, user `toolResult`, the last message has no text, so the turn starts at the
// first: `number` is 1, `earlier` is false, and there is one call, answered. A request with no
// such words comes back with `readable` false.
Turn read_turn(const Json& request) {
  Turn turn;
  const Json* messages = member(request, "messages");
  if (!messages || !messages->is_array() || messages->empty()) return turn;
  // The turn starts at the last message of the user's own words.
  size_t start = messages->size();
  // Testing before the decrement lets the unsigned index run from the last message down to 0
  // without wrapping.
  for (size_t i = messages->size(); i-- > 0;) {
    const Json& m = (*messages)[i];
    if (string_at(m, "role") == "user" && has_text(m)) {
      start = i;
      break;
    }
  }
  if (start == messages->size()) return turn;
  turn.readable = true;
  turn.asked = text_of((*messages)[start]);
  // The starting message is included, so the first question in a chat has number 1.
  for (size_t i = 0; i <= start; ++i) {
    const Json& m = (*messages)[i];
    if (string_at(m, "role") == "assistant") turn.earlier = true;
    if (string_at(m, "role") == "user" && has_text(m)) ++turn.number;
  }
  // Calls and results are taken in one pass, so a result finds its call only when the call comes
  // before it.
  for (size_t i = start; i < messages->size(); ++i) {
    const Json* content = member((*messages)[i], "content");
    if (!content || !content->is_array()) continue;
    for (const Json& b : *content) {
      if (const Json* use = member(b, "toolUse"); use && use->is_object()) {
        Call c;
        c.id = string_at(*use, "toolUseId");
        c.name = string_at(*use, "name");
        if (const Json* in = member(*use, "input")) c.input = *in;
        turn.calls.push_back(std::move(c));
      }
      if (const Json* result = member(b, "toolResult"); result && result->is_object()) {
        const std::string id = string_at(*result, "toolUseId");
        // The test of `answered` keeps a repeated result from adding its text to that of the
        // first.
        for (Call& c : turn.calls)
          if (c.id == id && !c.answered) read_result(*result, c);
      }
    }
  }
  return turn;
}

// The empty `tool_name` is what marks a step as text for `reply_frames`.
DemoStep text(std::string t) { return DemoStep{std::move(t), {}, {}, nullptr}; }
DemoStep tool(std::string name, std::string id, Json input) {
  return DemoStep{{}, std::move(name), std::move(id), std::move(input)};
}
DemoReply say(std::string t) { return {{text(std::move(t))}, "end_turn"}; }
// Ends the reply with "tool_use", so that the result comes back in a later request of the same
// turn. With two calls already in the turn of the user's second message, a `read_docx` gets the id
// "demo-read_docx-2-3". The id is made before `name` is moved from.
DemoReply call(const Turn& turn, std::string lead, std::string name, Json input) {
  // Unique in the chat: the same request asked again is another call, which
  // the engine must not take for the earlier one (whose run it remembers).
  const std::string id = "demo-" + name + "-" + std::to_string(turn.number) + "-" +
                         std::to_string(turn.calls.size() + 1);
  std::vector<DemoStep> steps;
  if (!lead.empty()) steps.push_back(text(std::move(lead)));
  steps.push_back(tool(std::move(name), id, std::move(input)));
  return {std::move(steps), "tool_use"};
}

// The newest answered call of that name, failed or not, so a caller must deal with failure itself
// or run `stopped` first. The pointer leads into `turn.calls` and is good only as long as the
// turn.
const Call* last_call(const Turn& turn, const std::string& name) {
  for (auto it = turn.calls.rbegin(); it != turn.calls.rend(); ++it)
    if (it->name == name && it->answered) return &*it;
  return nullptr;
}

// The sentence that ends a path whose tool failed or was refused.
std::optional<DemoReply> stopped(const Turn& turn) {
  // Looks at the newest call alone and gives a reply only when that call was answered and failed.
  // The paths that use this run it before anything else, so the code after it need not ask whether
  // the newest result is an error.
  if (turn.calls.empty()) return std::nullopt;
  const Call& c = turn.calls.back();
  if (!c.answered || !c.failed) return std::nullopt;
  // A refusal shows either as a true `denied` in the JSON or as the word in the text, in any case
  // of letters.
  const Json* denied = member(c.content, "denied");
  if ((denied && denied->is_boolean() && denied->get<bool>()) ||
      lower(c.text).find("denied") != std::string::npos)
    return say("You declined `" + c.name +
               "`, so I stopped there. Nothing in the project changed.");
  // The reason is the result's text if there is one, then the JSON's `error`, then the whole JSON,
  // so the reply has something to show for each form of failure.
  std::string why = c.text;
  if (why.empty()) why = string_at(c.content, "error");
  if (why.empty()) why = c.content.is_null() ? "it gave no reason" : c.content.dump();
  if (why.size() > 400) why = why.substr(0, 400) + "…";
  return say("`" + c.name + "` failed: " + why + "\n\nI stopped there. Nothing else was changed.");
}

// Empty both when no listing was answered and when the listing holds no names, so callers check
// for the `list_files` call first. Entries that are not strings are left out.
std::vector<std::string> listed_files(const Turn& turn) {
  std::vector<std::string> out;
  const Call* list = last_call(turn, "list_files");
  if (!list) return out;
  const Json* files = member(list->content, "files");
  if (!files || !files->is_array()) return out;
  for (const Json& f : *files)
    if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

// A dot counts only after the last slash: "a/Letter.DOCX" gives "docx", while "v1.2/readme" gives
// "".
std::string extension_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot, so "a/notes.v2.md" gives "notes.v2"; a name whose only dot comes first,
// such as ".env", stays whole.
std::string stem_of(const std::string& path) {
  std::string b = base_of(path);
  const auto dot = b.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

std::string kind_of(const std::string& path) {
  const std::string e = extension_of(path);
  if (e == "docx") return "Word document";
  if (e == "xlsx") return "Excel workbook";
  if (e == "pdf") return "PDF";
  if (e == "md" || e == "txt") return "Notes";
  if (e == "csv") return "CSV table";
  if (e == "html" || e == "htm") return "Web page";
  if (e == "png" || e == "jpg" || e == "jpeg") return "Picture";
  return "File";
}

// A file of one of `extensions`: the shortest name with `hint` in it (an
// original before the copies made from it), else the first.
std::optional<std::string> pick(const std::vector<std::string>& files,
                                std::initializer_list<const char*> extensions, const char* hint) {
  // With the hint "letter", "Letter reviewed.docx" is taken first and then gives way to the
  // shorter "Letter.docx". The lengths compared are those of whole paths, and of two equal ones
  // the earlier stays. `hint` must be in lower case, since the name is lower-cased before the
  // search.
  std::optional<std::string> any, hinted;
  for (const std::string& f : files)
    for (const char* e : extensions)
      if (extension_of(f) == e) {
        if (lower(base_of(f)).find(hint) != std::string::npos &&
            (!hinted || f.size() < hinted->size()))
          hinted = f;
        if (!any) any = f;
      }
  return hinted ? hinted : any;
}

// A name beside `files` that none of them has yet.
std::string fresh_name(const std::vector<std::string>& files, const std::string& stem,
                       const std::string& extension) {
  // With "Invoice summary.xlsx" already listed, the next try is "Invoice summary 2.xlsx". The list
  // is finite, so some number is always free. Names are compared exactly, against the whole listed
  // path.
  for (int n = 1;; ++n) {
    const std::string name = stem + (n == 1 ? "" : " " + std::to_string(n)) + "." + extension;
    if (std::find(files.begin(), files.end(), name) == files.end()) return name;
  }
}

// A code span that shows `s` as it is.
std::string code(const std::string& s) {
  // A backtick in a name would close the span early and a line break would split it, so each
  // becomes an apostrophe.
  std::string clean;
  for (char c : s) clean += (c == '`' || c == '\n' || c == '\r') ? '\'' : c;
  return "`" + clean + "`";
}

// The text inside a tool's untrusted wrapper, without the wrapper's lines.
std::string unwrapped(const std::string& t) {
  // "<untrusted-x>\nabc\n</untrusted-x>" gives "abc". Text that does not begin with the opening
  // tag comes back unchanged, so callers can pass either form.
  std::string s = t;
  if (s.rfind("<untrusted-", 0) == 0) {
    const auto nl = s.find('\n');
    s = nl == std::string::npos ? "" : s.substr(nl + 1);
    // The last closing line is the one cut at, so a line inside the text that looks like it does
    // not shorten the text.
    const auto end = s.rfind("\n</untrusted-");
    if (end != std::string::npos) s = s.substr(0, end);
  }
  return s;
}

// Takes both kinds of line ending: "a\r\nb" gives "a" and "b". An empty string gives one empty
// line, not none, so callers skip blanks themselves.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  // The `<=` lets a text that ends in a line break give a last empty line: for "a\n" the second
  // round starts at 2, the size, where `substr` is still allowed.
  while (at <= s.size()) {
    const auto nl = s.find('\n', at);
    std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Strips spaces and tabs only. For "  ab " the first kept position is 2 and the last is 3, so the
// length is 3 - 2 + 1 = 2.
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

DemoReply menu(const std::string& lead) {
  return say(lead + "\n\nThis demonstration can show:\n\n" + kPaths);
}

// Each path: the calls it makes in turn, from the results before them.

DemoReply opening(const Turn& turn) {
  // Takes two requests: the first is answered with the `list_files` call, the second finds its
  // result and turns it into a table.
  if (auto s = stopped(turn)) return *s;
  if (!last_call(turn, "list_files"))
    return call(turn, "Let me look at the project's files first.", "list_files",
                Json{{"folder", nullptr}});
  const auto files = listed_files(turn);
  std::string out = "## What is in this project\n\n";
  if (files.empty()) {
    out += "The project has no files yet.\n\n";
  } else {
    out += "`list_files` found " + std::to_string(files.size()) +
           (files.size() == 1 ? " file" : " files") + ":\n\n| File | Kind |\n|:-----|:-----|\n";
    for (const std::string& f : files) {
      std::string cell;
      // A pipe in a name would end the table cell there, so it is shown as a slash.
      for (char c : f) cell += c == '|' ? '/' : c;
      out += "| " + cell + " | " + kind_of(f) + " |\n";
    }
    out += "\n";
  }
  return say(out + "This demonstration can show:\n\n" + kPaths);
}

std::optional<DemoReply> need_file(const Turn& turn, std::initializer_list<const char*> exts,
                                   const char* hint, const char* missing,
                                   std::optional<std::string>& found) {
  // A returned reply must be sent as it is: either the listing is still to be made or no file
  // fits. With `nullopt`, `found` holds a name. Later requests of the turn carry the same listing,
  // so they pick the same file again.
  if (!last_call(turn, "list_files"))
    return call(turn, "", "list_files", Json{{"folder", nullptr}});
  found = pick(listed_files(turn), exts, hint);
  if (!found) return menu(missing);
  return std::nullopt;
}

// Plain-English edits the review proposes where the letter has their words.
struct Edit {
  // In lower case, because it is looked for in the lower-cased paragraph.
  const char* from;
  const char* to;
};
// Tried in this order for each paragraph. As a paragraph gets one change at most, the first entry
// that fits it wins.
constexpr Edit kEdits[] = {{"as soon as possible", "by Friday"},
                           {"in order to", "to"},
                           {"prior to", "before"},
                           {"commence", "begin"},
                           {"utilise", "use"},
                           {"regarding", "about"},
                           {"do not hesitate to contact", "contact"},
                           {"at this point in time", "now"}};

struct Paragraph {
  // The id is the header's first word without the bracket, such as "p12"; the edit names its
  // paragraph by it.
  std::string id, text;
};

// The paragraphs of a read_docx listing: a header line "[p<n> ...]", then
// the paragraph's text.
std::vector<Paragraph> paragraphs_of(const std::string& listing) {
  std::vector<Paragraph> out;
  const auto lines = lines_of(unwrapped(listing));
  // Stopping one line early means a header always has a line after it to take as its text.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& head = lines[i];
    if (head.size() < 3 || head[0] != '[' || head[1] != 'p') continue;
    // In "[p12 Heading]" the search from 1 stops at the space, at 4, so the id is the 3 characters
    // from 1: "p12". A bare "[p12]" stops at the bracket with the same result.
    const auto end = head.find_first_of(" ]", 1);
    if (end == std::string::npos) continue;
    out.push_back({head.substr(1, end - 1), lines[i + 1]});
  }
  return out;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is in "aaa" twice.
// `review` wants exactly one, to be sure which place a quote means.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The changes an approved edit made, as the card counted them: the
// operations it proposed, less those the user unticked ("The user unticked
// <k> of the <n> proposed changes").
size_t changes_made(const Call& edited) {
  // With two operations proposed and "The user unticked 1 of the 2 proposed changes", the result
  // is 1. Without that sentence, or when it does not parse, the number proposed stands.
  size_t proposed = 0;
  if (const Json* ops = member(edited.input, "operations"); ops && ops->is_array())
    proposed = ops->size();
  const std::string unticked = string_at(edited.content, "unticked");
  unsigned long k = 0, n = 0;
  // `k <= n` keeps the unsigned subtraction from wrapping to a huge count.
  if (!unticked.empty() &&
      std::sscanf(unticked.c_str(), "The user unticked %lu of the %lu", &k, &n) == 2 && k <= n)
    return n - k;
  return proposed;
}

// Goes through `list_files`, `read_docx` and `edit_docx`, one request each, then reports. All
// earlier results stay in the turn, so the answered edit is looked for before the reading; the
// other way round, the path would propose its changes again.
DemoReply review(const Turn& turn) {
  if (auto s = stopped(turn)) return *s;
  std::optional<std::string> doc;
  if (auto r = need_file(turn, {"docx"}, "letter",
                         "There is no Word document in this project, so there is nothing to "
                         "review.",
                         doc))
    return *r;
  if (const Call* edited = last_call(turn, "edit_docx")) {
    const Json& c = edited->content;
    const size_t made = changes_made(*edited);
    std::string out =
        "You approved " +
        (made == 1 ? std::string("the change") : "the " + std::to_string(made) + " changes") +
        ". I saved " + code(string_at(c, "path")) + ", " + string_at(c, "saved_as");
    // The tool's own count is of tracked marks (a replacement is a deletion
    // and an insertion), not of the changes the card showed.
    out += ", with " + std::to_string(made) +
           (made == 1 ? " new tracked change" : " new tracked changes");
    // The document may already hold tracked changes of its own; the Word
    // review counts those too, so the reply counts only what it added.
    out += ".\n\nOpen it to see each change, and accept or reject it in the Word review.";
    if (const Json* u = member(c, "unticked"); u && u->is_string())
      out += "\n\n" + u->get<std::string>();
    return say(out);
  }
  const Call* read = last_call(turn, "read_docx");
  if (!read)
    return call(turn, "I'll read " + code(*doc) + ".", "read_docx",
                Json{{"path", *doc}, {"offset", nullptr}});
  const std::string listing = string_at(read->content, "text");
  Json operations = Json::array();
  std::string said;
  // Gathers at most two replacements for the whole document, each in a paragraph of its own, and
  // builds the sentence for each beside it, so that the lead names the same changes as the call.
  for (const Paragraph& p : paragraphs_of(listing)) {
    const std::string low = lower(p.text);
    for (const Edit& e : kEdits) {
      // Leaves only the inner loop, but the count stays at 2, so the remaining paragraphs add
      // nothing either.
      if (operations.size() == 2) break;
      if (count_of(low, e.from) != 1) continue;
      // The place is found in the lower-case copy and cut from the original, which keeps the
      // letter's own capitals. In "Write regarding the lease" the quote is the 9 bytes from 6.
      const std::string quote = p.text.substr(low.find(e.from), std::string(e.from).size());
      // One change to a paragraph: a second quote there could overlap it.
      bool taken = false;
      for (const Json& op : operations) taken = taken || op["paragraph"] == p.id;
      if (taken || count_of(p.text, quote) != 1) continue;
      operations.push_back(Json{{"op", "replace"},
                                {"paragraph", p.id},
                                {"quote", quote},
                                {"with", e.to},
                                {"change", nullptr},
                                {"author", nullptr}});
      said += "- in " + p.id + ", " + code(quote) + " becomes " + code(e.to) + "\n";
    }
  }
  // Ends the turn here, because a call without operations would put nothing up for approval.
  if (operations.empty())
    return say("I read " + code(*doc) +
               " and found none of the wordy phrases this demonstration knows how to shorten, so "
               "I have no change to propose.");
  return call(turn,
              "I read " + code(*doc) + ". I propose " +
                  (operations.size() == 1 ? std::string("one change") : "two changes") +
                  ", as tracked changes in a review copy:\n\n" + said,
              "edit_docx",
              Json{{"path", *doc},
                   {"operations", std::move(operations)},
                   {"overwrite", false},
                   {"justification", "Plainer wording, proposed in the demonstration."}});
}

// Both names are cut to their last part, as the script reads in /inputs and writes in /work.
// `data_only=True` gives a formula's stored value instead of its text, and the first heading that
// holds "amount" or "total" names the column to add up. Rows without a number there are neither
// counted nor added. For 100 "Paid", 50.5 "Overdue" and "n/a", it prints 2 invoices, 150.50 in
// total, 1 overdue and 50.50 overdue. `invoices` quotes those printed lines.
std::string invoice_script(const std::string& input, const std::string& output) {
  // JSON string literals are Python string literals too.
  return "import openpyxl\n"
         "wb = openpyxl.load_workbook('/inputs/' + " +
         Json(base_of(input)).dump() +
         ", data_only=True)\n"
         "ws = wb.active\n"
         "rows = list(ws.iter_rows(values_only=True))\n"
         "head = [str(c or '').strip().lower() for c in rows[0]] if rows else []\n"
         "def col(*names):\n"
         "    for i, h in enumerate(head):\n"
         "        if any(n in h for n in names):\n"
         "            return i\n"
         "    return None\n"
         "amount, status = col('amount', 'total'), col('status')\n"
         "count = late = 0\n"
         "total = overdue = 0.0\n"
         "for r in rows[1:]:\n"
         "    if amount is None or amount >= len(r) or not isinstance(r[amount], (int, float)):\n"
         "        continue\n"
         "    count += 1\n"
         "    total += r[amount]\n"
         "    if status is not None and status < len(r) and 'overdue' in str(r[status] or "
         "'').lower():\n"
         "        late += 1\n"
         "        overdue += r[amount]\n"
         "out = openpyxl.Workbook()\n"
         "sheet = out.active\n"
         "sheet.title = 'Summary'\n"
         "for row in [('Measure', 'Value'), ('Invoices', count), ('Total invoiced', round(total, "
         "2)),\n"
         "            ('Overdue invoices', late), ('Total overdue', round(overdue, 2))]:\n"
         "    sheet.append(row)\n"
         "out.save('/work/' + " +
         Json(base_of(output)).dump() +
         ")\n"
         "print(f'Invoices: {count}')\n"
         "print(f'Total invoiced: {total:.2f}')\n"
         "print(f'Overdue invoices: {late}')\n"
         "print(f'Total overdue: {overdue:.2f}')\n";
}

// Goes through `list_files`, `read_xlsx` and `run_python`. The reading has to be answered before
// the script is proposed, but its cells are not used here: the script opens the workbook itself.
DemoReply invoices(const Turn& turn) {
  if (auto s = stopped(turn)) return *s;
  std::optional<std::string> book;
  if (auto r = need_file(turn, {"xlsx"}, "invoice",
                         "There is no workbook in this project, so there are no invoices to total.",
                         book))
    return *r;
  if (const Call* ran = last_call(turn, "run_python")) {
    std::string printed;
    // Blank lines are dropped, including the one that `lines_of` gives for an empty output, so
    // `printed` stays empty when the script wrote nothing.
    for (const std::string& line : lines_of(unwrapped(string_at(ran->content, "stdout"))))
      if (!trimmed(line).empty()) printed += "- " + trimmed(line) + "\n";
    std::string wrote;
    if (const Json* files = member(ran->content, "files"); files && files->is_array())
      for (const Json& f : *files) {
        // An entry may be a plain name or an object with a `path`; one that gives neither is
        // passed over.
        const std::string p = f.is_string() ? f.get<std::string>() : string_at(f, "path");
        if (!p.empty()) wrote += (wrote.empty() ? "" : ", ") + code(p);
      }
    std::string out = "The script ran in the sandbox";
    out += wrote.empty() ? " but wrote no workbook." : " and wrote " + wrote + ".";
    out += printed.empty() ? "\n\nIt printed nothing." : "\n\nIt printed:\n\n" + printed;
    return say(out);
  }
  const Call* read = last_call(turn, "read_xlsx");
  if (!read)
    return call(
        turn, "I'll read " + code(*book) + ".", "read_xlsx",
        Json{{"path", *book}, {"sheet", nullptr}, {"start_row", nullptr}, {"row_count", nullptr}});
  // Chosen against the listing, so that the summary does not take the name of a file already in
  // the project.
  const std::string output = fresh_name(listed_files(turn), "Invoice summary", "xlsx");
  return call(turn,
              "Now a short Python script totals " + code(*book) + " in the sandbox and writes " +
                  code(output) + ".",
              "run_python",
              Json{{"code", invoice_script(*book, output)},
                   {"inputs", Json::array({*book})},
                   {"output_files", Json::array({output})},
                   {"replace", nullptr}});
}

// Needs a listing and one `read_pdf` call, which goes out without a lead, so that reply holds the
// call alone.
DemoReply pdf(const Turn& turn) {
  if (auto s = stopped(turn)) return *s;
  std::optional<std::string> file;
  if (auto r = need_file(turn, {"pdf"}, "", "There is no PDF in this project to read.", file))
    return *r;
  const Call* read = last_call(turn, "read_pdf");
  if (!read)
    return call(turn, "", "read_pdf",
                Json{{"path", *file}, {"first_page", nullptr}, {"last_page", nullptr}});
  std::string quoted;
  // Counts over all pages, not for each: one line on the first page and many on the second give
  // one from the first and two from the second. The loops run on after the third line but take no
  // more.
  int taken = 0;
  if (const Json* pages = member(read->content, "pages"); pages && pages->is_array())
    for (const Json& page : *pages)
      for (const std::string& line : lines_of(unwrapped(string_at(page, "text")))) {
        if (taken == 3 || trimmed(line).empty()) continue;
        quoted += "> " + trimmed(line) + "\n";
        ++taken;
      }
  const Json* count = member(read->content, "page_count");
  std::string out = "I read " + code(*file);
  // The page count is left out when the result gives no whole number.
  if (count && count->is_number_integer())
    out += " (" + std::to_string(count->get<int64_t>()) +
           (count->get<int64_t>() == 1 ? " page)" : " pages)");
  // A result without pages and pages without text end in the same sentence, since both leave
  // `quoted` empty.
  out += quoted.empty() ? ". Its pages hold no text I could read." : ". It begins:\n\n" + quoted;
  return say(out);
}

// Goes through `list_files`, `read_file` and `create_docx`. Asking again in a later message starts
// afresh, because the turn holds only the calls made since the user's last words.
DemoReply draft(const Turn& turn) {
  if (auto s = stopped(turn)) return *s;
  std::optional<std::string> notes;
  if (auto r = need_file(turn, {"md", "txt"}, "notes",
                         "There are no notes in this project to draft a letter from.", notes))
    return *r;
  if (const Call* made = last_call(turn, "create_docx")) {
    std::string out = "I wrote " + code(string_at(made->content, "path"));
    if (const Json* b = member(made->content, "bytes"); b && b->is_number_integer())
      out += " (" + std::to_string(b->get<int64_t>()) + " bytes)";
    return say(out + " from the points in " + code(*notes) +
               ".\n\nWould you like to preview it? Open it from the project's files.");
  }
  const Call* read = last_call(turn, "read_file");
  if (!read)
    return call(turn, "I'll read " + code(*notes) + " first.", "read_file",
                Json{{"path", *notes}, {"offset", nullptr}});
  Json points = Json::array();
  // Makes one point of each line that has words: "- Rent is due" becomes "Rent is due". Bullet
  // marks are stripped in a loop, so a rule such as "---" ends up empty and is dropped.
  for (const std::string& line : lines_of(unwrapped(string_at(read->content, "text")))) {
    std::string t = trimmed(line);
    // Headings name the notes, not a point in them.
    if (!t.empty() && t[0] == '#') continue;
    while (!t.empty() && (t[0] == '-' || t[0] == '*')) t = trimmed(t.substr(1));
    // At most eight points go into the letter; later lines are passed over.
    if (!t.empty() && points.size() < 8) points.push_back(t);
  }
  if (points.empty())
    return say(code(*notes) + " holds no points to make a letter from, so I didn't write one.");
  // From "notes/Meeting.md" comes "Letter from Meeting.docx", or "Letter from Meeting 2.docx" when
  // the first is taken.
  const std::string name = fresh_name(listed_files(turn), "Letter from " + stem_of(*notes), "docx");
  auto paragraph = [](const std::string& t) {
    return Json{{"type", "paragraph"},
                {"runs", Json::array({Json{{"text", t}, {"bold", false}, {"italic", false}}})}};
  };
  // Counted before the list moves into the call's arguments.
  const std::string lead = "I'll write the letter from its " + std::to_string(points.size()) +
                           (points.size() == 1 ? " point." : " points.");
  Json blocks = Json::array(
      {Json{{"type", "title"}, {"text", "Letter"}}, paragraph("Dear client,"),
       paragraph("Thank you for meeting with us. These are the points we discussed:"),
       Json{{"type", "list"}, {"style", "bullet"}, {"items", std::move(points)}},
       paragraph("Please let us know if anything is missing."), paragraph("Kind regards,")});
  return call(turn, lead, "create_docx", Json{{"filename", name}, {"blocks", std::move(blocks)}});
}

DemoReply skill(const Turn& turn) {
  // Does not go through `stopped`, as the failed branch has a reply of its own. An answered call
  // ends the path either way; otherwise the same skill would be proposed again.
  if (const Call* made = last_call(turn, "create_skill")) {
    if (made->failed)
      return say(
          "You denied the new skill, so I didn't create it. Nothing in the project "
          "changed.");
    return say(
        "You approved it: the **meeting-notes** skill is ready. Type `/meeting-notes` to "
        "use it.");
  }
  Json input = {{"name", "meeting-notes"},
                {"description", "Turns rough meeting notes into a tidy summary with actions."},
                {"trigger_hints", Json::array({"meeting notes", "minutes"})},
                {"body",
                 "# Meeting notes\n\n1. List who attended.\n2. Summarise each topic.\n3. End "
                 "with actions and owners.\n"},
                {"resources", Json::array()},
                {"justification", "You asked for a reusable skill for meeting notes."}};
  return call(turn, "I'll make a skill for that. It needs your approval first.", "create_skill",
              std::move(input));
}

// Used both for the choices on the card and to recognise the answer, so the two stay in step when
// an option changes.
constexpr const char* kToneOptions[] = {"Formal", "Friendly"};

// At most `most` bytes of `s`, never cut inside a UTF-8 sequence, with "…"
// when anything was left out.
std::string cut_text(const std::string& s, size_t most) {
  // For "abcdéf" and 5, byte 5 is the second half of "é", so the cut moves back to 4 and gives
  // "abcd…". Reading `s[end]` stays in bounds because `s` is longer than `most`. The ellipsis
  // comes on top of `most`.
  if (s.size() <= most) return s;
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "\u2026";
}

DemoReply question(const Turn& turn) {
  // Once the card is answered, the turn ends with a reply for each case: nothing chosen, one of
  // the options, or words of the user's own.
  if (const Call* asked = last_call(turn, "ask_user")) {
    // The answer set says whether the tone was chosen: each answer is the
    // option picked, or a "skipped: ..." placeholder.
    std::string tone;
    if (const Json* all = member(asked->content, "skipped_all"); all && all->is_boolean() && *all)
      tone.clear();
    else if (const Json* answers = member(asked->content, "answers");
             answers && answers->is_array() && !answers->empty())
      tone = string_at((*answers)[0], "answer");
    // Said as it is: the question is all this reply shows, and no letter
    // follows from the answer.
    const std::string after =
        " This demonstration only shows how a question reaches you and your answer comes back: "
        "ask me to **draft** a letter to see one written.";
    // A failed call, an empty answer and a "skipped" placeholder are all reported as no choice.
    // This has to come before the last return, which would quote the placeholder as the user's
    // words.
    if (asked->failed || tone.empty() || tone.rfind("skipped", 0) == 0)
      return say("No problem: no tone chosen." + after);
    // Compared without regard to case and shown as the option is written, so "formal" is reported
    // as "Formal".
    for (const char* option : kToneOptions)
      if (lower(tone) == lower(option))
        return say("You chose **" + std::string(option) + "**." + after);
    // An answer of its own words, quoted, never worded into a sentence of ours.
    return say("You answered \u201c" + cut_text(trimmed(tone), 200) + "\u201d." + after);
  }
  // Asks a single question, which is why the reading of the answers above looks at the first one
  // alone.
  Json input = {{"questions", Json::array({Json{
                                  {"kind", "choice"},
                                  {"id", "tone"},
                                  {"header", "Tone"},
                                  {"label", "Which tone should the letter take?"},
                                  {"options", Json::array({kToneOptions[0], kToneOptions[1]})}}})}};
  return call(turn, "", "ask_user", std::move(input));
}

// Amounts, month names and weekday deadlines: the details a person looks for
// first in notes and correspondence.
constexpr const char* kDetailsQuery =
    "\\$[0-9]|January|February|March|April|May|June|July|August|September|October|November|"
    "December|Monday|Tuesday|Wednesday|Thursday|Friday";

DemoReply details(const Turn& turn) {
  // One call is enough, with no listing before it. A failed search gets a sentence of its own here
  // instead of going through `stopped`.
  const Call* searched = last_call(turn, "search_files");
  if (!searched)
    return call(turn, "I'll search the project's text files for amounts, dates and deadlines.",
                "search_files", Json{{"query", kDetailsQuery}});
  if (searched->failed) return say("The search failed, so I found no details: " + searched->text);
  const Json* matches = member(searched->content, "matches");
  // A result without a `matches` list is reported like an empty one: nothing found.
  if (!matches || !matches->is_array() || matches->empty())
    return say(
        "I searched the project's text files for amounts, dates and deadlines and found none. "
        "Word documents, workbooks and PDFs are not searched this way: ask me to **review**, "
        "**total** or read the **pdf** for those.");
  std::string out =
      "## Details across the files\n\nI searched the project's text files for "
      "amounts, dates and deadlines:\n\n";
  for (const Json& m : *matches) {
    std::string line = "-";
    if (const Json* n = member(m, "line"); n && n->is_number_integer())
      line += " " + code(string_at(m, "path")) + ", line " + std::to_string(n->get<int64_t>());
    out += line + ": " + trimmed(string_at(m, "text")) + "\n";
  }
  return say(out +
             "\nWord documents, workbooks and PDFs are not searched this way: ask me to "
             "**review**, **total** or read the **pdf** for those.");
}

// About 6,200 bytes, which makes over 500 text frames at the default piece of 12, so the stream is
// long enough to be stopped partway.
std::string long_reply() {
  std::string out = "## A long answer\n\n";
  for (int i = 1; i <= 60; ++i)
    out += "Paragraph " + std::to_string(i) +
           ": this reply goes on for a while so that there is time to stop it, a few words at a "
           "time.\n\n";
  return out;
}

}  // namespace

// The first test that fits wins, so their order decides between paths: "review the invoice" goes
// to `review`, not to `invoices`. Each request of a turn carries the same words, so the choice
// comes out the same until the path ends. A new keyword has to be checked against the tests above
// it.
DemoReply script_reply(const Json& request) {
  const Turn turn = read_turn(request);
  if (!turn.readable) return say("I couldn't read that request.");
  const auto w = words_of(turn.asked);
  if (mentions(w, {"skill"})) return skill(turn);
  if (mentions(w, {"ask", "question"})) return question(turn);
  if (mentions(w, {"long"})) return say(long_reply());
  if (mentions(w, {"review", "change", "word"})) return review(turn);
  if (mentions(w, {"invoice", "total", "spreadsheet"})) return invoices(turn);
  if (mentions(w, {"pdf"})) return pdf(turn);
  if (mentions(w, {"draft", "letter"})) return draft(turn);
  if (mentions(w, {"find", "detail"})) return details(turn);
  // The opening's own call does not set `earlier`, so the request that brings the listing back
  // still comes here. In later turns, words that fit no path get the menu.
  if (!turn.earlier) return opening(turn);
  return menu("I can't do that in this demonstration: its replies are scripted.");
}

// Puts out the message start, then each step's block under its own index, then the message stop
// and the metadata. "Hello" with a piece of 2 gives "He", "ll" and "o", and with the start, block
// stop, message stop and metadata makes 7 frames.
std::vector<std::string> reply_frames(const DemoReply& reply, size_t piece) {
  std::vector<std::string> out;
  out.push_back(message_start_event());
  uint64_t index = 0;
  for (const DemoStep& step : reply.steps) {
    if (step.tool_name.empty()) {
      const std::string& t = step.text;
      size_t at = 0;
      while (at < t.size()) {
        // The least step of 1 keeps a `piece` of 0 from looping for ever. A piece that would end
        // inside a character grows to take it whole: "aé" with 2 is sent as 3 bytes.
        size_t end = std::min(t.size(), at + std::max<size_t>(1, piece));
        // Never cut inside a UTF-8 sequence.
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text_delta_event(index, t.substr(at, end - at)));
        at = end;
      }
    } else {
      out.push_back(tool_start_event(index, step.tool_id, step.tool_name));
      // The arguments go out whole in one frame; `piece` applies to text alone.
      out.push_back(tool_input_event(index, step.input.dump()));
    }
    out.push_back(block_stop_event(index));
    // Moves on once per step, after the block's stop, so that the frames of one block share an
    // index and no two blocks have the same one.
    ++index;
  }
  out.push_back(message_stop_event(reply.stop_reason));
  out.push_back(metadata_event(100, 50));
  return out;
}

}  // namespace qm::testing
