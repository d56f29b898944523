/*
 * Converts between Gmail's JSON messages and the mail layer's types, and builds outgoing MIME
 * text. Reading starts at the payload: body_parts picks the parts that hold the message's own
 * text, walk_parts decodes them and collects attachments, and read_message joins both with the
 * decoded headers. Attachments go by partId, which walk_parts records and attachment_lookup later
 * resolves through find_part. Part pointers point into the caller's JSON and own nothing, so that
 * JSON must outlive them. Bodies whose data Gmail holds apart are reported by bodies_held_apart
 * and have no text until their data is in the tree.
 */
#include "connectors_google/gmail_message.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/addresses.h"
#include "mail/charsets.h"
#include "mail/encoded_words.h"
#include "mail/json_members.h"
#include "mail/text.h"

namespace qm::connectors::google {
namespace {

using mail::json_members::member;
using mail::json_members::text_member;

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Written through a raw pointer: these run over whole attachments.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  // Room for the padded length, four characters per started group of three bytes; the resize at
  // the end trims what an unpadded result leaves unused. Four bytes reserve 8 characters but fill
  // only 6 without padding.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t whole = bytes.size() / 3 * 3;
  for (size_t i = 0; i < whole; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three. The single byte "M"
  // becomes "TQ==" with padding and "TQ" without.
  const size_t rest = bytes.size() - whole;
  if (rest > 0) {
    const uint32_t v = (uint32_t(in[whole]) << 16) | (rest == 2 ? uint32_t(in[whole + 1]) << 8 : 0);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Gives the 6-bit value, or -1 for a character outside the URL-safe alphabet, which includes "+",
// "/" and "=".
int url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The value without control characters: a header value never ends its line.
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = unicode::next(text, i);
    // CR and LF are controls, so text after a line break stays part of the same header value and
    // cannot start a header of its own.
    if (unicode::is_control(c)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// One recipient as it goes out: a display name that is not plain ASCII,
// or that holds "=?", as encoded words, so the recipient's mail program
// shows the name exactly as the card did.
std::string recipient_field(const std::string& text) {
  const std::string safe = header_safe(text);
  // The last "<" is taken, since a display name may hold one itself.
  const size_t open = safe.rfind('<');
  // The search comes first because back() on an empty string is undefined; a "<" that was found
  // proves safe is not empty. Text without a closing ">" is treated as a bare address.
  if (open == std::string::npos || safe.back() != '>') return mail::header_address(safe);
  const std::string address =
      "<" + mail::header_address(std::string_view(safe).substr(open + 1, safe.size() - open - 2)) +
      ">";
  std::string_view name = unicode::trim_white_space(std::string_view(safe).substr(0, open));
  std::string unquoted;
  // Quotes and backslash escapes are header syntax, not part of the name, so they are undone
  // before encoding; otherwise they would show up in the decoded name.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      // The bound keeps the closing quote from being taken as an escaped character: a backslash
      // just before it is kept as it is.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      unquoted += name[i];
    }
  } else {
    unquoted = std::string(name);
  }
  // A name that needs no encoding goes out as it was written, with its own quotes, so a quoted
  // comma still does not split the recipient list.
  if (unquoted.empty() || !mail::needs_encoded_words(unquoted))
    return safe.substr(0, open) + address;
  return mail::encode_words(unquoted) + " " + address;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += recipient_field(item);
  }
  return out;
}

// A size that is missing, negative or not an integer counts as 0.
uint64_t size_member(const Json& part) {
  const Json* body = member(part, "body");
  const Json* size = body ? member(*body, "size") : nullptr;
  if (!size) return 0;
  if (size->is_number_unsigned()) return size->get<uint64_t>();
  if (size->is_number_integer() && size->get<int64_t>() >= 0) return size->get<uint64_t>();
  return 0;
}

// ---- RFC 2822 dates ----

struct Cursor {
  std::string_view text;
  size_t at = 0;

  void skip_space() {
    for (;;) {
      while (at < text.size() &&
             (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
      // A comment, such as "(UTC)", counts as white space; nested once.
      if (at < text.size() && text[at] == '(') {
        // Counts open parentheses, so an inner pair does not end the comment. After the matching
        // ")" the outer loop looks for more white space; a comment that never closes uses up the
        // rest of the text.
        int depth = 0;
        while (at < text.size()) {
          if (text[at] == '(') ++depth;
          if (text[at] == ')' && --depth == 0) {
            ++at;
            break;
          }
          ++at;
        }
        if (depth > 0) return;
        continue;
      }
      return;
    }
  }
  bool done() const { return at >= text.size(); }
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // 1 to `most` digits.
  std::optional<int> number(size_t least, size_t most) {
    size_t n = 0;
    int value = 0;
    while (at < text.size() && n < most && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++n;
    }
    if (n < least) return std::nullopt;
    // Refuses a longer run of digits instead of splitting it: number(1, 2) on "123" reads 12, sees
    // the 3 and fails.
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') return std::nullopt;
    return value;
  }
  std::string_view word() {
    const size_t start = at;
    while (at < text.size() &&
           ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z')))
      ++at;
    return text.substr(start, at - start);
  }
};

// Sunday comes first to match weekday::c_encoding(), which display_date uses as the index.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sender's local clock time. The zone is checked while reading but not kept, so two of these
// cannot be compared as instants.
struct WallTime {
  std::chrono::year_month_day day;
  int hour = 0;
  int minute = 0;
};

bool known_zone(std::string_view zone) {
  static constexpr std::array<std::string_view, 12> kZones = {
      "UT", "GMT", "Z", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", "UTC"};
  for (auto z : kZones)
    if (ascii_iequals(zone, z)) return true;
  return false;
}

// Strict by design of its checks: a field that is out of range or text left at the end gives
// nullopt, and display_date then shows the raw text. "Tue, 5 Mar 2024 14:07:33 +0100" gives 5
// March 2024, 14:07.
std::optional<WallTime> read_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_space();
  const size_t before_weekday = c.at;
  std::string_view weekday = c.word();
  // The weekday is optional. If present it must be a known name followed by a comma, but it is not
  // compared with the date.
  if (!weekday.empty()) {
    bool found = false;
    for (const char* d : kDays) found = found || ascii_iequals(weekday, d);
    c.skip_space();
    if (!found || !c.take(',')) return std::nullopt;
    c.skip_space();
  } else {
    c.at = before_weekday;
  }
  const auto day = c.number(1, 2);
  if (!day) return std::nullopt;
  c.skip_space();
  const std::string_view month_word = c.word();
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m)
    if (ascii_iequals(month_word, kMonths[m])) month = m + 1;
  if (month == 0) return std::nullopt;
  c.skip_space();
  const size_t year_start = c.at;
  auto year = c.number(2, 4);
  if (!year) return std::nullopt;
  const size_t year_digits = c.at - year_start;
  // Short years are widened by their number of digits, so 24 becomes 2024, 99 becomes 1999 and the
  // three-digit 124 becomes 2024.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  c.skip_space();
  const auto hour = c.number(2, 2);
  if (!hour || !c.take(':')) return std::nullopt;
  const auto minute = c.number(2, 2);
  if (!minute) return std::nullopt;
  if (c.take(':')) {
    const auto second = c.number(2, 2);
    // 60 is allowed for a leap second.
    if (!second || *second > 60) return std::nullopt;
  }
  c.skip_space();
  if (c.take('+') || c.take('-')) {
    const auto offset = c.number(4, 4);
    // The last two digits are minutes, so +0530 passes and +0575 does not.
    if (!offset || *offset % 100 > 59) return std::nullopt;
  } else {
    if (!known_zone(c.word())) return std::nullopt;
  }
  c.skip_space();
  if (!c.done() || *hour > 23 || *minute > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the month lacks, such as 31 February. display_date relies on this when it
  // computes the weekday and indexes kMonths.
  if (!ymd.ok()) return std::nullopt;
  return WallTime{ymd, *hour, *minute};
}

}  // namespace

std::string base64_standard(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_unpadded(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

// Decodes strictly: nullopt for a foreign character, an impossible length or, when padded is true,
// wrong padding. Callers that accept both forms try padded first and then unpadded.
std::optional<std::string> decode_base64url(std::string_view text, bool padded) {
  size_t length = text.size();
  if (padded) {
    if (length % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && length > 0 && text[length - 1] == '=') {
      --length;
      ++pads;
    }
    // The canonical ending: exactly as many "=" as the last group lacks.
    if ((length % 4 == 0 && pads != 0) || (length % 4 == 2 && pads != 2) ||
        (length % 4 == 3 && pads != 1))
      return std::nullopt;
  }
  // A single character left over holds 6 bits, too few for a byte.
  if (length % 4 == 1) return std::nullopt;
  std::string out(length / 4 * 3 + 2, '\0');
  char* o = out.data();
  const char* in = text.data();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    const int v = url_value(in[i]);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc, which does no harm: fewer than 8 are pending before each
    // step, so only the low 14 matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Unused trailing bits must be zero, so each byte string has one accepted spelling. "TQ" leaves
  // four zero bits and decodes to "M"; "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Writes the headers, a blank line and the body as base64, which carries UTF-8 text in plain
// ASCII. Caller text is passed through header_safe, directly or in recipient_field, before it
// enters a header. To is written even when the list is empty, Cc only when it has entries.
std::string build_mime_message(const std::vector<std::string>& to,
                               const std::vector<std::string>& cc, std::string_view subject,
                               const std::optional<std::string>& in_reply_to,
                               const std::optional<std::string>& message_id,
                               std::string_view body) {
  std::string out;
  if (message_id) out += "Message-ID: " + header_safe(*message_id) + "\r\n";
  out += "To: " + join(to) + "\r\n";
  if (!cc.empty()) out += "Cc: " + join(cc) + "\r\n";
  // Control characters go first, so that the encoding test and the encoder see the final text.
  const std::string clean_subject = header_safe(subject);
  if (mail::needs_encoded_words(clean_subject)) {
    out += "Subject: " + mail::encode_words(clean_subject) + "\r\n";
  } else {
    out += "Subject: " + clean_subject + "\r\n";
  }
  if (in_reply_to) {
    const std::string id = header_safe(*in_reply_to);
    out += "In-Reply-To: " + id + "\r\n";
    out += "References: " + id + "\r\n";
  }
  out +=
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n";
  out += base64_standard(body);
  return out;
}

// Returns the first header with that name, ignoring ASCII case, exactly as received. Headers that
// are not an array, such as the null kNone its callers pass when there are none, give nullopt.
std::optional<std::string> header_value(const Json& headers, std::string_view name) {
  if (!headers.is_array()) return std::nullopt;
  for (const Json& entry : headers) {
    const Json* n = member(entry, "name");
    const Json* v = member(entry, "value");
    if (!n || !n->is_string() || !v || !v->is_string()) continue;
    if (ascii_iequals(n->get_ref<const std::string&>(), name)) return v->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> decoded_header(const Json& headers, std::string_view name) {
  auto value = header_value(headers, name);
  if (!value) return value;
  // These headers hold address lists, where a comma or "<" decoded out of a name could be confused
  // with the list's own syntax, so they go to the address decoder.
  const bool address = ascii_iequals(name, "From") || ascii_iequals(name, "To") ||
                       ascii_iequals(name, "Cc") || ascii_iequals(name, "Reply-To");
  return address ? mail::decode_address_header(*value) : mail::decode_encoded_words(*value);
}

mail::ReplyContext reply_headers(const Json& headers) {
  mail::ReplyContext out;
  out.from = decoded_header(headers, "From");
  out.to = decoded_header(headers, "To");
  out.reply_to = decoded_header(headers, "Reply-To");
  out.subject = decoded_header(headers, "Subject");
  // A reply's In-Reply-To names the message being answered, so the value comes from that message's
  // own Message-ID, and it stays undecoded because it is an identifier.
  out.in_reply_to = header_value(headers, "Message-ID");
  return out;
}

// Shows a readable date as "Tue 5 Mar 2024, 2:07 pm", and otherwise the first 40 characters of the
// raw text. The weekday is computed from the date, whatever the header claimed.
std::string display_date(std::string_view text) {
  const auto wall = read_rfc2822(text);
  if (!wall) return mail::truncate_chars(text, 40);
  const std::chrono::weekday weekday{std::chrono::sys_days(wall->day)};
  // Hours 0 and 12 both show as 12, told apart by am and pm; 14 shows as 2.
  const int hour12 = wall->hour % 12 == 0 ? 12 : wall->hour % 12;
  char buf[96];
  std::snprintf(
      buf, sizeof buf, "%s %u %s %d, %d:%02d %s", kDays[weekday.c_encoding()],
      static_cast<unsigned>(wall->day.day()), kMonths[static_cast<unsigned>(wall->day.month()) - 1],
      static_cast<int>(wall->day.year()), hour12, wall->minute, wall->hour < 12 ? "am" : "pm");
  return buf;
}

std::optional<std::string> decode_body_data(std::string_view data) {
  auto bytes = decode_base64url(data, true);
  // The strict padded form failed, so try again without padding: "TQ" has the wrong length for the
  // first call but decodes here.
  if (!bytes) bytes = decode_base64url(data, false);
  if (!bytes) return std::nullopt;
  // Bytes that are not valid UTF-8 are replaced, so decoding bad text does not fail at this step.
  return unicode::lossy(*bytes);
}

// nullopt means the part has no data or data that does not decode, which differs from a part whose
// text is empty. Bytes are decoded from base64url first and then from the charset that
// Content-Type names; a charset that is not known adds a note for the reader.
std::optional<PartText> part_text(const Json& part) {
  const Json* body = member(part, "body");
  const auto data = body ? text_member(*body, "data") : std::nullopt;
  if (!data) return std::nullopt;
  auto bytes = decode_base64url(*data, true);
  if (!bytes) bytes = decode_base64url(*data, false);
  if (!bytes) return std::nullopt;
  static const Json kNone;
  const Json* headers = member(part, "headers");
  const auto type = header_value(headers ? *headers : kNone, "Content-Type");
  const std::string charset = type ? mail::content_type_charset(*type).value_or("") : "";
  auto read = mail::decode_charset(*bytes, charset);
  PartText out{mail::without_c1_controls(std::move(read.text)), std::nullopt};
  if (!read.known) out.note = mail::unknown_charset_note(charset);
  return out;
}

namespace {

// The body choice's recursion stops where the walk does.
constexpr int kMaxBodyDepth = static_cast<int>(kMaxMimeDepth);

std::string lower_mime(const Json& part) {
  std::string mime = text_member(part, "mimeType").value_or("");
  for (char& c : mime) c = ascii_lower(c);
  return mime;
}

// A message carried inside this one (a forward as an attachment, a
// bounce's original): its text is never this message's body.
bool is_attached_message(std::string_view mime) {
  return mime == "message/rfc822" || mime == "message/global";
}

// An empty filename counts as none.
bool has_filename(const Json& part) {
  const auto filename = text_member(part, "filename");
  return filename && !filename->empty();
}

// A text part that is shown as the message's text though it carries a file
// name: one its sender marked inline, or did not mark at all (mail readers
// show such text, and RFC 2183 leaves it to them). One marked as an
// attachment is not.
bool shown_inline(const Json& part) {
  static const Json kNone;
  const Json* headers = member(part, "headers");
  const auto disposition = header_value(headers ? *headers : kNone, "Content-Disposition");
  if (!disposition) return true;
  std::string_view kind = *disposition;
  // Drops the parameters, so "attachment; filename=a.txt" compares as "attachment". Without a ";"
  // the whole value is kept.
  kind = kind.substr(0, kind.find(';'));
  return !ascii_iequals(unicode::trim_white_space(kind), "attachment");
}

// The parts that hold a message's own body: its first plain and first
// HTML text.
struct BodyParts {
  const Json* plain = nullptr;
  const Json* html = nullptr;
  bool any() const { return plain || html; }
};

// A media type as RFC 2045 reads it: one without a subtype ("text") is
// not a valid type, and a part of no valid type is plain text. A part
// given no type at all is searched as a multipart.
std::string effective_mime(const Json& part) {
  std::string mime = lower_mime(part);
  if (!mime.empty() && mime.find('/') == std::string::npos) return "text/plain";
  return mime;
}

// Whether a text part has text: data that decodes, or data Gmail holds
// apart (an inline part with a file name) to be fetched.
bool has_text(const Json& part) {
  const Json* body = member(part, "body");
  if (body && !text_member(*body, "data") && text_member(*body, "attachmentId")) return true;
  return part_text(part).has_value();
}

// The parts of `part` that are this message's own body: a text part is
// itself; an alternative offers the first plain and the first HTML text
// among its choices; a related part is its first (root) part; any other
// multipart (mixed, signed, one without a type) is its first part that
// has a body. Attachments and attached messages have none.
BodyParts body_parts(const Json& part, int depth) {
  // Bounds the recursion, which uses the call stack, unlike the walk in walk_parts.
  if (depth > kMaxBodyDepth) return {};
  const std::string mime = effective_mime(part);
  const bool text = mime == "text/plain" || mime == "text/html";
  // A file name makes a part an attachment, except for text that is shown inline; such a part
  // serves as body and is also listed as an attachment by walk_parts.
  if (has_filename(part) && !(text && shown_inline(part))) return {};
  // Returned without checking that it has text: the multipart branches below check with has_text,
  // and for a top-level part part_text gives the answer.
  if (mime == "text/plain") return {&part, nullptr};
  if (mime == "text/html") return {nullptr, &part};
  if (is_attached_message(mime)) return {};
  const Json* parts = member(part, "parts");
  if (!parts || !parts->is_array() || parts->empty()) return {};
  if (mime == "multipart/alternative") {
    BodyParts out;
    // Plain and HTML are filled separately and the first usable one of each wins. With a plain
    // part followed by a related part that starts with HTML, plain comes from the first and html
    // from inside the second.
    for (const Json& child : *parts) {
      BodyParts one = body_parts(child, depth + 1);
      if (!out.plain && one.plain && has_text(*one.plain)) out.plain = one.plain;
      if (!out.html && one.html && has_text(*one.html)) out.html = one.html;
    }
    return out;
  }
  if (mime == "multipart/related") return body_parts(parts->front(), depth + 1);
  for (const Json& child : *parts) {
    BodyParts one = body_parts(child, depth + 1);
    // A part whose text does not decode is no body: the next one is.
    if ((one.plain && has_text(*one.plain)) || (one.html && has_text(*one.html))) return one;
  }
  return {};
}

// An attached message's name: its filename, else its subject as a file.
std::string attached_message_name(const Json& part) {
  static const Json kNone;
  const Json* parts = member(part, "parts");
  // The first child of the attached message's part holds that message's headers. If there is none,
  // the null kNone leads to the fallback name.
  const Json* inner = parts && parts->is_array() && !parts->empty() ? &parts->front() : &kNone;
  const Json* headers = member(*inner, "headers");
  const std::string subject =
      mail::clean_field(decoded_header(headers ? *headers : kNone, "Subject").value_or(""));
  return subject.empty() ? "attached message.eml" : subject + ".eml";
}

}  // namespace

// Copies JSON text, putting null in place of arrays and objects nested deeper than max_depth. It
// works on the text, so the nesting can be cut before a parser sees it. With max_depth 2,
// {"a":[[1,2],3]} becomes {"a":[null,3]}. It does not check that the text is valid JSON.
std::string prune_deep_values(std::string_view text, size_t max_depth) {
  std::string out;
  out.reserve(text.size());
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and brackets inside strings are never counted.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if ((c == '[' || c == '{') && depth >= max_depth) {
      // Past the value's matching bracket, strings and all.
      size_t inner = 0;
      bool quoted = false;
      for (; i < text.size(); ++i) {
        const char d = text[i];
        if (quoted) {
          if (d == '\\') {
            ++i;
          } else if (d == '"') {
            quoted = false;
          }
        } else if (d == '"') {
          quoted = true;
        } else if (d == '[' || d == '{') {
          ++inner;
        } else if ((d == ']' || d == '}') && --inner == 0) {
          break;
        }
      }
      out += "null";
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    // The test keeps a stray closing bracket from wrapping the unsigned depth round to a huge
    // value.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    out += c;
  }
  return out;
}

std::string deep_parts_note() {
  return "[parts of this message nested more than " + std::to_string(kMaxMimeDepth) +
         " levels deep were left out]";
}

// Picks and decodes the bodies first, then visits the tree to list attachments in document order.
// Results are added to out, and deeper_left_out is set when nested parts were skipped.
void walk_parts(const Json& top, WalkedParts& out) {
  const BodyParts bodies = body_parts(top, 0);
  if (bodies.plain) out.plain = part_text(*bodies.plain);
  if (bodies.html) out.html = part_text(*bodies.html);
  // An explicit stack: a deep tree costs memory, never the call stack.
  std::vector<std::pair<const Json*, size_t>> pending{{&top, 0}};
  while (!pending.empty()) {
    // The reference is to the JSON part, not to the stack entry, so it stays valid after pop_back;
    // depth is copied out before that.
    const Json& part = *pending.back().first;
    const size_t depth = pending.back().second;
    pending.pop_back();
    const std::string id = text_member(part, "partId").value_or("");
    // A part with a file name is listed and not entered, so parts nested inside it do not appear
    // as separate attachments.
    if (has_filename(part)) {
      out.attachments.push_back({id, *text_member(part, "filename"), size_member(part)});
      continue;
    }
    // Checked after the file name, so only an attached message without one gets a name made from
    // its subject.
    if (is_attached_message(lower_mime(part))) {
      out.attachments.push_back({id, attached_message_name(part), size_member(part)});
      continue;
    }
    const Json* parts = member(part, "parts");
    if (parts && depth >= kMaxMimeDepth) {
      out.deeper_left_out = true;
      continue;
    }
    if (parts && parts->is_array()) {
      // Pushed in reverse because the stack returns the last entry first; this way children are
      // visited in their original order.
      for (auto it = parts->rbegin(); it != parts->rend(); ++it)
        pending.emplace_back(&*it, depth + 1);
    }
  }
}

// Finds the chosen body parts that have an attachmentId but no data, and returns writable pointers
// so the fetched data can be put in place before read_message runs. Since it uses body_parts too,
// it names the same parts that read_message will read.
std::vector<Json*> bodies_held_apart(Json& message) {
  std::vector<Json*> out;
  // Tests contains first because operator[] on a JSON object that can be changed would insert a
  // missing payload.
  Json* payload =
      message.is_object() && message.contains("payload") ? &message["payload"] : nullptr;
  if (!payload) return out;
  const BodyParts bodies = body_parts(*payload, 0);
  for (const Json* part : {bodies.plain, bodies.html}) {
    if (!part) continue;
    const Json* body = member(*part, "body");
    // The cast removes only the const that body_parts added: the parts belong to message, which
    // the caller passed as changeable.
    if (body && !text_member(*body, "data") && text_member(*body, "attachmentId"))
      out.push_back(const_cast<Json*>(part));
  }
  return out;
}

// Missing pieces become empty fields, not errors: without a payload, the null kNone stands in for
// both the part tree and the headers.
mail::ThreadMessage read_message(const Json& message) {
  static const Json kNone;
  const Json* payload = member(message, "payload");
  const Json& top = payload ? *payload : kNone;
  const Json* headers_member = member(top, "headers");
  const Json& headers = headers_member ? *headers_member : kNone;
  WalkedParts walked;
  walk_parts(top, walked);
  mail::ThreadMessage out;
  out.id = text_member(message, "id").value_or("");
  out.from = decoded_header(headers, "From");
  out.to = decoded_header(headers, "To");
  out.cc = decoded_header(headers, "Cc");
  out.subject = decoded_header(headers, "Subject");
  if (auto date = header_value(headers, "Date")) out.date = display_date(*date);
  std::optional<std::string> note;
  // Plain text is preferred; HTML is converted only when no plain text could be read.
  if (walked.plain) {
    out.body = std::move(walked.plain->text);
    note = std::move(walked.plain->note);
  } else if (walked.html) {
    out.body = mail::html_to_text(walked.html->text);
    note = std::move(walked.html->note);
  }
  // Notes follow the text on a line of their own, or stand alone when there is none. The charset
  // note comes before the one about parts left out.
  if (note) out.body += (out.body.empty() ? "" : "\n") + *note;
  if (walked.deeper_left_out) out.body += (out.body.empty() ? "" : "\n") + deep_parts_note();
  out.attachments = std::move(walked.attachments);
  return out;
}

// A reply without a messages array gives an empty thread, but one entry that is not an object
// fails the whole thread, so no message goes missing silently.
Result<mail::MailThread, std::string> thread_from_reply(const Json& reply) {
  mail::MailThread thread;
  const Json* messages = member(reply, "messages");
  if (messages && messages->is_array()) {
    thread.messages.reserve(messages->size());
    for (const Json& message : *messages) {
      if (!message.is_object()) return Err(std::string("a message of the thread is not an object"));
      thread.messages.push_back(read_message(message));
    }
  }
  return thread;
}

// Searches depth first in document order and returns the first part with that id, or null. It uses
// its own stack, so depth does not strain the call stack, and it also enters attached messages,
// which walk_parts does not.
const Json* find_part(const Json& top, std::string_view part_id) {
  std::vector<const Json*> pending{&top};
  while (!pending.empty()) {
    const Json& part = *pending.back();
    pending.pop_back();
    const Json* id = member(part, "partId");
    if (id && id->is_string() && id->get_ref<const std::string&>() == part_id) return &part;
    const Json* parts = member(part, "parts");
    if (parts && parts->is_array()) {
      for (auto it = parts->rbegin(); it != parts->rend(); ++it) pending.push_back(&*it);
    }
  }
  return nullptr;
}

// Resolves a part id to the attachment's content handle and adds facts about the message that
// carries it: sender, subject, thread, and whether it lies in spam or trash.
Result<mail::AttachmentInfo, std::string> attachment_lookup(const Json& message,
                                                            std::string_view part_id) {
  std::vector<std::string> labels;
  if (const Json* ids = member(message, "labelIds"); ids && ids->is_array()) {
    for (const Json& id : *ids)
      if (id.is_string()) labels.push_back(id.get<std::string>());
  }
  const Json* payload = member(message, "payload");
  const Json* part = payload ? find_part(*payload, part_id) : nullptr;
  if (!part) return Err(std::string("that message has no such attachment"));
  mail::AttachmentInfo info;
  info.name = text_member(*part, "filename").value_or("");
  const Json* body = member(*part, "body");
  // Data already in the message wins over an attachmentId, which would need another request. It is
  // kept as received, still base64url text.
  if (auto data = body ? text_member(*body, "data") : std::nullopt) {
    info.handle.form = mail::AttachmentHandle::Inline{std::move(*data)};
  } else if (auto id = body ? text_member(*body, "attachmentId") : std::nullopt) {
    // Without either form of content, a part with a file name is an error, while one without a
    // name gets an empty inline handle. walk_parts can list such a nameless part when it is an
    // attached message.
    info.handle.form = mail::AttachmentHandle::ById{std::move(*id)};
  } else if (!unicode::trim_white_space(info.name).empty()) {
    return Err(std::string("Gmail gave no content for that attachment"));
  } else {
    info.handle.form = mail::AttachmentHandle::Inline{""};
  }
  info.thread_id = text_member(message, "threadId").value_or("");
  info.size = size_member(*part);
  static const Json kNone;
  // payload cannot be null here: a part was found, and that happens only when there was a payload
  // to search.
  const Json* headers = member(*payload, "headers");
  info.from = decoded_header(headers ? *headers : kNone, "From");
  info.subject = decoded_header(headers ? *headers : kNone, "Subject");
  for (const auto& label : labels) {
    info.in_spam = info.in_spam || label == "SPAM";
    info.in_trash = info.in_trash || label == "TRASH";
  }
  return info;
}

// Entries without a string id are skipped and do not count towards the limit, so later entries can
// still fill it.
std::vector<ThreadListItem> thread_list_items(const Json& threads, size_t most) {
  std::vector<ThreadListItem> out;
  if (!threads.is_array()) return out;
  for (const Json& entry : threads) {
    if (out.size() >= most) break;
    auto id = text_member(entry, "id");
    if (!id) continue;
    // Gmail sends snippets with HTML entities, so "&amp;" is turned back into "&" for display.
    out.push_back(
        {std::move(*id), mail::decode_entities(text_member(entry, "snippet").value_or(""))});
  }
  return out;
}

// Takes id and snippet from the list item, and date, sender and subject from the last message in
// the metadata. Absent headers give fixed placeholder texts, so a summary can still be shown when
// the metadata is empty.
mail::ThreadSummary thread_summary(const ThreadListItem& item, const Json& metadata) {
  static const Json kNone;
  mail::ThreadSummary out;
  out.thread_id = item.id;
  out.snippet = item.snippet;
  const Json* messages = member(metadata, "messages");
  // Starts at the null kNone, so the lookups below need no null checks when there are no messages
  // or the last one has no headers.
  const Json* headers = &kNone;
  if (messages && messages->is_array() && !messages->empty()) {
    out.message_count = messages->size();
    const Json* payload = member(messages->back(), "payload");
    if (const Json* h = payload ? member(*payload, "headers") : nullptr) headers = h;
  }
  const auto date = header_value(*headers, "Date");
  out.date = date ? display_date(*date) : "(no date)";
  out.from = decoded_header(*headers, "From").value_or("(unknown sender)");
  out.subject = decoded_header(*headers, "Subject").value_or("(no subject)");
  return out;
}

}  // namespace qm::connectors::google
