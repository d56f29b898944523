/*
 * Decides whether a document field or a workbook formula may pass, and refuses at the first hit
 * with a message saying why. Field instructions are judged by their leading words, formulas by one
 * pass from left to right that skips quoted runs and looks at names followed by a bracket. Nothing
 * is remembered between calls, so the caller must gather the whole text first: a name split over
 * two calls would not be recognised.
 */
#include "file-guard/formula_rules.h"

#include <string>
#include <vector>

#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

// The words are views into text, which must outlive them. Runs of white space give no empty words,
// and quotes do not hold words together.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    size_t here = pos;
    char32_t c = next_code_point(text, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Changes ASCII letters only, so the bytes of longer UTF-8 characters stay intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

// The first word is compared without its outer quotes and in upper case, so "dde" in quotes is
// judged as DDE. A blank instruction passes.
CheckStatus check_field_instruction(std::string_view instruction) {
  auto words = split_words(instruction);
  if (words.empty()) return {};
  std::string_view first = words[0];
  while (!first.empty() && first.front() == '"') first.remove_prefix(1);
  while (!first.empty() && first.back() == '"') first.remove_suffix(1);
  std::string name = ascii_upper(first);
  if (name == "DDE" || name == "LINK" || name == "IMPORT" || name == "DDEAUTO") {
    return refuse("the document has a " + name +
                  " field, which can run a program or fetch from outside when it updates");
  }
  // These pass only when the second word starts with "cid:" in either case. A missing source stays
  // empty, fails that test and is refused. A closing quote may stay on the word, since only its
  // start is compared.
  if (name == "INCLUDETEXT" || name == "INCLUDEPICTURE") {
    std::string source;
    if (words.size() > 1) {
      std::string_view s = words[1];
      while (!s.empty() && s.front() == '"') s.remove_prefix(1);
      source = s;
      for (char& c : source) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    }
    if (source.rfind("cid:", 0) == 0) return {};
    return refuse("the document has an " + name +
                  " field, which fetches from outside when it updates");
  }
  return {};
}

namespace {

bool name_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (c >= 0xAA && is_alphabetic(c));
}
// The dot belongs to a name, which lets REGISTER.ID and the _XLFN. prefix be read in one piece.
bool name_continue(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || (c >= 0xAA && is_alphabetic(c)) || (c >= 0xB2 && is_numeric(c));
}

// Expects an upper-case name. Both prefixes erased here are six characters long, so
// _XLFN.WEBSERVICE is compared as WEBSERVICE. The list is matched on the whole name, so RECALL
// passes.
CheckStatus judge_call(std::string name) {
  if (name.rfind("_XLFN.", 0) == 0 || name.rfind("_XLWS.", 0) == 0) name.erase(0, 6);
  if (name.rfind("_XLL.", 0) == 0) return refuse("the workbook has a formula that calls an add-in");
  for (std::string_view banned :
       {"CALL", "EXEC", "RTD", "IMAGE", "REGISTER", "WEBSERVICE", "REGISTER.ID"}) {
    if (name == banned)
      return refuse("the workbook has a formula that calls out of the workbook (" + name + ")");
  }
  return {};
}

}  // namespace

CheckStatus check_workbook_formulas(std::string_view formula) {
  size_t pos = 0;
  while (pos < formula.size()) {
    size_t here = pos;
    char32_t c = next_code_point(formula, pos);
    // Only the kind of quote that opened the run can close it, so an apostrophe inside double
    // quotes is plain text.
    if (c == '"' || c == '\'') {
      // A quoted run; the quote written twice stands for itself.
      while (pos < formula.size()) {
        char32_t q = next_code_point(formula, pos);
        if (q != c) continue;
        size_t after = pos;
        // Looks ahead on a copy of the position, so a character other than a second quote is left
        // for the main loop to judge.
        if (after < formula.size() && next_code_point(formula, after) == c) {
          pos = after;
          continue;
        }
        break;
      }
      continue;
    }
    if (c == '|') return refuse("the workbook has a formula that uses DDE to run a program");
    if (!name_start(c)) continue;
    size_t end = pos;
    while (end < formula.size()) {
      size_t next = end;
      if (!name_continue(next_code_point(formula, next))) break;
      end = next;
    }
    std::string name = ascii_upper(formula.substr(here, end - here));
    pos = end;
    // White space between name and bracket is looked past, so "call (1)" is judged as CALL. The
    // look-ahead leaves pos at the end of the name, and the main loop reads on from there.
    size_t look = end;
    char32_t after = 0;
    while (look < formula.size()) {
      after = next_code_point(formula, look);
      if (!is_white_space(after)) break;
      after = 0;
    }
    if (after == '(') FG_TRY(judge_call(std::move(name)));
  }
  return {};
}

}  // namespace qm::fileguard
