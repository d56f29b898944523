/*
 * Turns the JSON answer of a file check or an image check into a Report or a PreparedImage, or
 * into a refusal. Both public functions go through read_answer, which limits the length, parses
 * strictly, takes the single tag, passes on a refusal, and otherwise hands the value to the body
 * reader it was given. The body readers report plain causes as strings, and read_answer wraps them
 * into its "no readable answer" failure. A body that reads well is then compared with what was
 * requested or with the picture limits before it is returned.
 */
#include "file-guard/answers.h"

#include "base/strict_json.h"
#include "file-guard/text.h"

namespace qm::fileguard {
namespace {

using Reading = Result<void, std::string>;

template <class T>
using Read = Result<T, std::string>;

// The parser may hold an integer as signed or unsigned, so a signed value is accepted as long as
// it is not negative. A number written as 3.0 is a floating-point value and is refused, as is -1.
Read<uint64_t> read_u64(const Json& v, const char* field) {
  if (!v.is_number_integer() ||
      (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
    return Err(std::string("`") + field + "` is not a non-negative integer");
  }
  return v.get<uint64_t>();
}

Read<uint32_t> read_u32(const Json& v, const char* field) {
  auto n = read_u64(v, field);
  if (!n.ok()) return Err(std::move(n).error());
  // The range is tested before the cast, which would otherwise wrap: 4294967295 passes, while
  // 4294967296 is an error instead of becoming 0.
  if (*n > 0xFFFFFFFFu) return Err(std::string("`") + field + "` is out of range");
  return static_cast<uint32_t>(*n);
}

// A key that is missing (the null pointer left by fields_of) and an explicit null both mean "no
// value" and are no error. A 0 is a value and is kept.
Read<std::optional<uint32_t>> read_opt_u32(const Json* v, const char* field) {
  if (!v || v->is_null()) return std::optional<uint32_t>();
  auto n = read_u32(*v, field);
  if (!n.ok()) return Err(std::move(n).error());
  return std::optional<uint32_t>(*n);
}

// A kind as its word, or an object whose only key is the word with null.
Read<std::string> read_word(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The size test must come before begin() is read, as an empty object has no first member. So
  // {"png": null} gives "png", while {} and {"png": 1} are errors.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return Err(std::string("a kind is neither a word nor an object of one word"));
}

// The fields of a record by name, from its object or its array form.
Read<std::vector<const Json*>> fields_of(const Json& v, const std::vector<std::string_view>& names,
                                         const char* what) {
  // The pointers lead into `v`, which must outlive the result. A key missing from an object stays
  // null here, and each reader decides whether it can do without that field.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_array()) {
    // In the array form only the position ties a value to its name, so the lengths must match and
    // the order of `names` is part of the format.
    if (v.size() != names.size()) return Err(std::string(what) + " has the wrong number of values");
    for (size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return Err(std::string(what) + " is neither an object nor an array");
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = v.find(std::string(names[i]));
    if (it != v.end()) out[i] = &*it;
  }
  return out;
}

Read<Report> read_report(const Json& v) {
  // The indices used below depend on this order: 0 and 1 are required, 2 to 7 are the optional
  // counts, and 8 is the text.
  static const std::vector<std::string_view> kNames = {
      "kind", "bytes", "pages", "width", "height", "sheets", "slides", "rows", "text"};
  auto f = fields_of(v, kNames, "the report");
  if (!f.ok()) return Err(std::move(f).error());
  const auto& fields = *f;
  if (!fields[0]) return Err(std::string("the report has no `kind`"));
  if (!fields[1]) return Err(std::string("the report has no `bytes`"));
  auto word = read_word(*fields[0]);
  if (!word.ok()) return Err(std::move(word).error());
  auto kind = doc_kind_from_word(*word);
  if (!kind) return Err(std::string("an unknown document kind"));
  Report r;
  r.kind = *kind;
  auto bytes = read_u64(*fields[1], "bytes");
  if (!bytes.ok()) return Err(std::move(bytes).error());
  r.bytes = *bytes;
  // These run parallel to fields 2 to 7: i = 3 reads fields[5], "sheets", into r.sheets. A new
  // count has to go into both lists at the same place, and the loop bound and the index of `text`
  // change with it.
  std::optional<uint32_t>* counts[] = {&r.pages,  &r.width,  &r.height,
                                       &r.sheets, &r.slides, &r.rows};
  for (size_t i = 0; i < 6; ++i) {
    auto c = read_opt_u32(fields[2 + i], kNames[2 + i].data());
    if (!c.ok()) return Err(std::move(c).error());
    *counts[i] = *c;
  }
  if (fields[8] && !fields[8]->is_null()) {
    if (!fields[8]->is_string()) return Err(std::string("`text` is not a string"));
    r.text = fields[8]->get<std::string>();
  }
  return r;
}

Read<Encoded> read_encoded(const Json& v) {
  auto f = fields_of(v, {"media_type", "width", "height", "data"}, "an encoded picture");
  if (!f.ok()) return Err(std::move(f).error());
  const auto& fields = *f;
  // Unlike the report, a picture has no optional fields. An explicit null gets past this loop but
  // fails the type checks that follow.
  for (const Json* field : fields) {
    if (!field) return Err(std::string("an encoded picture lacks a field"));
  }
  if (!fields[0]->is_string() || !fields[3]->is_string())
    return Err(std::string("an encoded picture has a bad field"));
  Encoded e;
  e.media_type = fields[0]->get<std::string>();
  auto w = read_u32(*fields[1], "width");
  auto h = read_u32(*fields[2], "height");
  if (!w.ok()) return Err(std::move(w).error());
  if (!h.ok()) return Err(std::move(h).error());
  e.width = *w;
  e.height = *h;
  // get_ref needs a value that really holds a string, which the test of fields[3] above has
  // established.
  auto data = decode_canonical_base64(fields[3]->get_ref<const std::string&>());
  if (!data) return Err(std::string("`data` is not canonical Base64"));
  e.data = std::move(*data);
  return e;
}

Read<PreparedImage> read_image(const Json& v) {
  auto f = fields_of(v, {"kind", "width", "height", "model", "thumbnail"}, "the prepared image");
  if (!f.ok()) return Err(std::move(f).error());
  const auto& fields = *f;
  for (const Json* field : fields) {
    if (!field) return Err(std::string("the prepared image lacks a field"));
  }
  auto word = read_word(*fields[0]);
  if (!word.ok()) return Err(std::move(word).error());
  PreparedImage image;
  if (*word == "png")
    image.kind = ImageKind::png;
  else if (*word == "jpeg")
    image.kind = ImageKind::jpeg;
  else if (*word == "webp")
    image.kind = ImageKind::webp;
  else if (*word == "gif")
    image.kind = ImageKind::gif;
  else
    return Err(std::string("an unknown image kind"));
  auto w = read_u32(*fields[1], "width");
  auto h = read_u32(*fields[2], "height");
  if (!w.ok()) return Err(std::move(w).error());
  if (!h.ok()) return Err(std::move(h).error());
  image.width = *w;
  image.height = *h;
  // Model and thumbnail share one format and one reader; their separate size limits are applied
  // later, in read_prepared_image.
  auto model = read_encoded(*fields[3]);
  if (!model.ok()) return Err(std::move(model).error());
  auto thumb = read_encoded(*fields[4]);
  if (!thumb.ok()) return Err(std::move(thumb).error());
  image.model = std::move(*model);
  image.thumbnail = std::move(*thumb);
  return image;
}

// The verdict's one tag and its value.
Read<std::pair<std::string, Json>> read_verdict(std::string_view answer) {
  auto parsed = parse_strict_json(answer);
  if (!parsed.ok()) return Err(parsed.error().message);
  Json& v = *parsed;
  if (!v.is_object() || v.size() != 1)
    return Err(std::string("the answer is not an object with one tag"));
  // The value is moved out of the parsed tree, which ends with this function, so the caller owns
  // what it gets.
  return std::make_pair(v.begin().key(), std::move(v.begin().value()));
}

// A refusal of either kind as the checker tagged it ("refused" judges the
// file, "failed" says the check could not be made), tidied; nothing for any
// other tag.
std::optional<Read<Refusal>> read_refusal(const std::string& tag, const Json& value) {
  // The result has two layers: an empty optional means the tag is no refusal and the caller should
  // go on, while an error inside it means a refusal tag whose value is not a string.
  RefusalKind kind;
  if (tag == "refused")
    kind = RefusalKind::verdict;
  else if (tag == "failed")
    kind = RefusalKind::engine_failure;
  else
    return std::nullopt;
  if (!value.is_string()) return Read<Refusal>(Err(std::string("the refusal is not a string")));
  return Read<Refusal>(Refusal{
      clean_control_chars(value.get_ref<const std::string&>(), kMaxRefusalChars), {}, kind});
}

// The data's leading bytes must agree with the declared media type, and only JPEG and PNG pass.
// Width and height are the declared ones, not measured from the data. With a side of 100, 100 by
// 60 passes, while 101 by 60 and 0 by 60 fail.
bool encoded_within(const Encoded& e, uint32_t side) {
  auto magic = image_magic_kind(e.data);
  if (e.media_type == "image/jpeg") {
    if (magic != ImageKind::jpeg) return false;
  } else if (e.media_type == "image/png") {
    if (magic != ImageKind::png) return false;
  } else {
    return false;
  }
  return e.width != 0 && e.height != 0 && std::max(e.width, e.height) <= side &&
         e.data.size() <= kMaxEncodedImageBytes;
}

// A guest's answer to a `check` (its sentences' name for it) as far as the
// value of the verdict `tag`, read by `read`: too long, unreadable, another
// verdict, or a refusal, which is passed on as the guest's own.
template <class T>
Checked<T> read_answer(std::string_view answer, size_t most, const std::string& check,
                       std::string_view tag, Read<T> (*read)(const Json&)) {
  // Tested before parsing, so that an overlong answer costs no parse.
  if (answer.size() > most) return fail_check("the " + check + " produced too much output");
  auto unreadable = [&check](std::string cause) {
    return fail_check("the " + check + " gave no readable answer", std::move(cause));
  };
  auto verdict = read_verdict(answer);
  if (!verdict.ok()) return unreadable(std::move(verdict).error());
  auto& [found, value] = *verdict;
  // Refusals are looked for before the expected tag is compared, or each of them would be reported
  // as an unknown verdict.
  if (auto refusal = read_refusal(found, value)) {
    if (!refusal->ok()) return unreadable(std::move(*refusal).error());
    // The first dereference opens the optional, the second the Result inside it.
    return Err(std::move(**refusal));
  }
  if (found != tag) return unreadable("an unknown verdict");
  auto body = read(value);
  if (!body.ok()) return unreadable(std::move(body).error());
  return std::move(*body);
}

}  // namespace

Checked<Report> read_file_check_answer(std::string_view answer, DocKind requested,
                                       uint64_t input_size) {
  auto report = read_answer(answer, kMaxDocumentAnswerBytes, "file check", "accepted", read_report);
  if (!report.ok()) return report;
  // A well-formed answer must still be about this request, so its kind and byte count are held
  // against the caller's own values.
  if (report->kind != requested || report->bytes != input_size)
    return fail_check("the file check described a different file");
  // Only a text that is present is cleaned, so a report without text stays without one.
  if (report->text) report->text = clean_control_chars(*report->text, kMaxReportTextChars);
  return report;
}

Checked<PreparedImage> read_prepared_image(std::string_view answer) {
  auto image = read_answer(answer, kMaxImageAnswerBytes, "image check", "prepared", read_image);
  if (!image.ok()) return image;
  // Each picture is held to its own side limit, and one failing picture rejects the whole answer.
  if (!encoded_within(image->model, kMaxModelImageSide) ||
      !encoded_within(image->thumbnail, kMaxThumbnailSide)) {
    return fail_check("the image check described a different image");
  }
  return image;
}

}  // namespace qm::fileguard
