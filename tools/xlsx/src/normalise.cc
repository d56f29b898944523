/*
 * Rewrites an xlsx package so that the created and modified dates in its core properties become
 * one fixed instant and chart axes carry a position that fits their direction. Both overloads of
 * normalise_core_dates share one helper, which opens the archive and gives copy_package a callback
 * that picks a rewriter by entry name; other files pass through as read. The chart rewriter walks
 * its text twice through the same token walker. The first entry that fails ends the copy, so a
 * caller gets a whole package or an error.
 */
#include "xlsx/normalise.h"

#include <ctime>

#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"
#include "package_copy.h"
#include "pattern.h"
#include "xlsx/entry_reads.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace {

using fileguard::XmlStep;
using fileguard::XmlToken;
using fileguard::XmlTokenizer;

// The match begins at the ">" before the date, so the start tag's name is kept. An element written
// as an empty tag has no end tag to match and stays as it is.
const pcre2_code* core_date_pattern() {
  static const PatternHandle compiled =
      compile_pattern(">[^<]*</dcterms:(created|modified)>", PCRE2_UTF);
  return compiled.get();
}

// On failure the text is stepped through one code point at a time to find the first bad byte: "a"
// followed by the byte 0xFF is reported at byte 1.
XStatus utf8_or(std::string_view text, const std::string& context) {
  if (fileguard::is_valid_utf8(text)) return {};
  size_t valid = 0;
  while (valid < text.size()) {
    size_t next = valid;
    fileguard::next_code_point(text, next);
    if (!fileguard::is_valid_utf8(text.substr(valid, next - valid))) break;
    valid = next;
  }
  return fail_with_cause(context, "invalid UTF-8 at byte " + std::to_string(valid));
}

XResult<std::string> replace_core_dates(std::string_view text) {
  // PCRE2_UTF needs valid UTF-8. Checking first gives an error with the byte's offset instead of
  // the general replacement failure below.
  if (auto valid = utf8_or(text, "docProps/core.xml is not UTF-8"); !valid)
    return Err(std::move(valid).error());
  const pcre2_code* pattern = core_date_pattern();
  if (pattern == nullptr) return fail("the core-dates pattern did not compile");
  // $1 puts back whichever element name matched. The date is 20 bytes, so filling two empty
  // elements adds 40, which the 64 spare bytes below cover.
  static const char replacement[] = ">2000-01-01T00:00:00Z</dcterms:$1>";
  // The replacements never grow the text by more than their own length each.
  PCRE2_SIZE size = text.size() + 64;
  std::string out;
  // A second attempt runs only when the first buffer was too small; the overflow-length option
  // makes PCRE2 report the size it needs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(size, '\0');
    // Capacity going in, result length coming out, so it has to be set again for each attempt.
    PCRE2_SIZE written = size;
    const int rc =
        pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                         nullptr, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                         reinterpret_cast<PCRE2_UCHAR*>(out.data()), &written);
    if (rc >= 0) {
      out.resize(written);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return fail("the core dates could not be replaced");
    size = written;  // the length the result needs
  }
  return fail("the core dates could not be replaced");
}

bool is_axis(std::string_view local) {
  return local == "catAx" || local == "dateAx" || local == "valAx";
}

// The unescaped value of the first attribute of `tag` whose local name is
// `name`; nothing when there is none or it does not read.
std::optional<std::string> local_attribute(const XmlToken& tag, std::string_view name) {
  std::string_view rest = tag.content, attribute, raw;
  while (fileguard::next_xml_attribute(rest, attribute, raw)) {
    if (fileguard::local_name(attribute) == name) return fileguard::unescape_xml_attribute(raw);
  }
  return std::nullopt;
}

Error tokenizer_error(std::string_view name, const XmlTokenizer& tokens) {
  return Error{"chart part " + std::string(name) +
                   " is not well-formed: " + std::string(tokens.error()) + " at byte " +
                   std::to_string(tokens.error_offset()),
               {}};
}

// Walks every token of `text`, calling `visit` for each; the reader's error,
// or an element left open at the end, ends the walk.
template <class Visit>
XStatus walk_tokens(std::string_view name, std::string_view text, Visit&& visit) {
  // A byte order mark is stepped over, not cut off, so token offsets still index the caller's
  // whole text.
  const size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  XmlTokenizer tokens(text, start);
  XmlToken token;
  for (;;) {
    const XmlStep step = tokens.next(token);
    if (step == XmlStep::error) return Err(tokenizer_error(name, tokens));
    if (step == XmlStep::end_of_input) break;
    if (auto done = visit(token); !done) return done;
  }
  if (tokens.depth() != 0)
    return fail("chart part " + std::string(name) + " ends inside an element");
  return {};
}

}  // namespace

// Two passes are needed because an axis's valid letters depend on barDir, which is looked up in
// the whole part before any axis is judged. One barDir of "bar" turns every axis in the part. The
// second pass copies lazily: `copied` marks how far `content` has reached `out`, and bytes move
// only when a tag is replaced.
XResult<std::string> normalise_chart_axes(std::string_view name, std::string content) {
  if (auto valid = utf8_or(content, std::string(name) + " is not UTF-8"); !valid)
    return Err(std::move(valid).error());
  bool horizontal = false;
  auto first = walk_tokens(name, content, [&](const XmlToken& t) -> XStatus {
    if ((t.kind == XmlToken::Kind::start_tag || t.kind == XmlToken::Kind::empty_tag) &&
        fileguard::local_name(t.name) == "barDir" && local_attribute(t, "val") == "bar") {
      horizontal = true;
    }
    return {};
  });
  if (!first) return Err(std::move(first).error());

  std::string out;
  out.reserve(content.size() + 64);
  const char* letters = nullptr;  // the current axis's two letters, default first
  bool positioned = false, changed = false;
  size_t copied = 0;  // bytes of `content` already carried over
  auto second = walk_tokens(name, content, [&](const XmlToken& t) -> XStatus {
    const bool start = t.kind == XmlToken::Kind::start_tag,
               empty = t.kind == XmlToken::Kind::empty_tag;
    const std::string_view local = (start || empty || t.kind == XmlToken::Kind::end_tag)
                                       ? fileguard::local_name(t.name)
                                       : std::string_view();
    if ((start || empty) && is_axis(local)) {
      // An empty axis tag gets no end tag token, so the missing axPos must be refused here.
      if (empty) {
        return fail("chart part " + std::string(name) + " has an axis <" + std::string(t.name) +
                    "> with no axPos element");
      }
      const bool value_axis = local == "valAx";
      // With upright bars a valAx gives true != false, so "lr", and a catAx gives "bt". With
      // horizontal bars the two swap: valAx gives true != true, so "bt".
      letters = (value_axis != horizontal) ? "lr" : "bt";
      positioned = false;
    } else if ((start || empty) && local == "axPos" && letters != nullptr) {
      const auto val = local_attribute(t, "val");
      const bool valid =
          val && val->size() == 1 && ((*val)[0] == letters[0] || (*val)[0] == letters[1]);
      if (!valid) {
        // Carries over the untouched bytes since the last replaced tag, then skips the old tag by
        // moving `copied` to its end.
        out.append(content, copied, t.begin - copied);
        // The qualified name keeps its prefix, and a start tag stays a start tag so that its end
        // tag still pairs up. In a "lr" axis, <c:axPos val="t"/> becomes <c:axPos val="l"/>.
        out += "<" + std::string(t.name) + " val=\"" + letters[0] + (empty ? "\"/>" : "\">");
        copied = t.end;
        changed = true;
      }
      positioned = true;
    } else if (t.kind == XmlToken::Kind::end_tag && is_axis(local)) {
      if (letters != nullptr && !positioned) {
        return fail("chart part " + std::string(name) + " has an axis <" + std::string(t.name) +
                    "> with no axPos element");
      }
      // Null again outside an axis, so an axPos found there is ignored.
      letters = nullptr;
    }
    return {};
  });
  if (!second) return Err(std::move(second).error());
  // `out` is still empty when no tag was replaced, so the input itself is the result.
  if (!changed) return content;
  out.append(content, copied, std::string::npos);
  return out;
}

std::time_t stored_entry_time() {
  // libzip reads the DOS fields back as local time, so the time is made in
  // local time too.
  std::tm t{};
  // tm_year counts from 1900 and tm_mon stays 0, giving 1 January 1980, the first day a DOS date
  // can hold.
  t.tm_year = 80;
  t.tm_mday = 1;
  // Lets mktime work out whether daylight saving applies, so midnight is not shifted by an hour.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

namespace {

// A part's new content, as the copy takes it.
XResult<std::optional<std::string>> rewritten(XResult<std::string> made) {
  // The optional is filled even when the rewriter changed nothing, so copy_package never flags
  // these parts as kept.
  if (!made) return Err(std::move(made).error());
  return std::optional<std::string>(std::move(*made));
}

XResult<std::string> normalise(std::string_view bytes, EntryReads* reads, std::vector<bool>* kept,
                               zip::DeflatedStreams* streams) {
  auto archive = open_workbook_archive(bytes);
  if (!archive) return Err(std::move(archive).error());
  return copy_package(
      **archive,
      [](const std::string& name, std::string_view data) -> XResult<std::optional<std::string>> {
        if (name == "docProps/core.xml") return rewritten(replace_core_dates(data));
        // Lower-cased for the test only; the entry keeps its own name. "xl/charts/Chart1.XML"
        // matches, while "xl/charts/_rels/chart1.xml.rels" does not.
        const std::string lowered = fileguard::ascii_lower(name);
        if (lowered.starts_with("xl/charts/") && lowered.ends_with(".xml"))
          return rewritten(normalise_chart_axes(name, std::string(data)));
        return std::optional<std::string>();  // copied as read
      },
      reads, kept, streams);
}

}  // namespace

XResult<std::string> normalise_core_dates(std::string_view bytes) {
  return normalise(bytes, nullptr, nullptr, nullptr);
}

// `reads` must come from these same `bytes`: names and sizes are taken from the archive opened
// here, but contents are fetched from `reads` by entry index.
XResult<std::string> normalise_core_dates(std::string_view bytes, EntryReads& reads,
                                          std::vector<bool>* kept, zip::DeflatedStreams* streams) {
  return normalise(bytes, &reads, kept, streams);
}

}  // namespace qm::xlsx
