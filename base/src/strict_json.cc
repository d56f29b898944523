/*
 * Builds a Json value from text through nlohmann's SAX interface, so that members are checked as
 * they arrive. The parser calls the builder for values, keys and brackets, and a callback that
 * returns false ends the parse. Values go straight into the root or into the container on top of
 * the stack, and a key opens the slot that the next value fills. A failing callback records its
 * reason first, and the entry point returns that in place of the value.
 */
#include "base/strict_json.h"

#include <vector>

namespace qm {
namespace {

// Assembles the value like nlohmann's own DOM builder, but refuses a repeated
// member and deep nesting while the members still arrive one by one.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail_data("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* made = place(Json::object());
    if (made == nullptr) return false;
    stack_.push_back(made);
    return true;
  }
  // Indexing with a new key inserts a null member; pending_ points at it until place() overwrites
  // it with the value that follows. Looking for the key first is what catches a repeat, since
  // indexing alone would return the earlier member.
  bool key(string_t& k) {
    Json* object = stack_.back();
    if (object->contains(k)) return fail_data("duplicate field `" + k + "`");
    pending_ = &(*object)[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* made = place(Json::array());
    if (made == nullptr) return false;
    stack_.push_back(made);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // The lexer counts the read that finds the end as one more character. For the two-byte text `[1`
  // the error stands at position 3, past the size, and becomes eof; a bad byte within the text
  // becomes syntax.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error_.kind = position > text_size_ ? JsonReadError::Kind::eof : JsonReadError::Kind::syntax;
    error_.message = ex.what();
    return false;
  }

  void set_text_size(size_t size) { text_size_ = size; }
  const JsonReadError& error() const { return error_; }

 private:
  // Runs before the new container is pushed, hence the + 1: with a limit of 2, `[[1]]` passes and
  // a third bracket is refused. Scalars don't count.
  bool enter() {
    if (stack_.size() + 1 > max_depth_) {
      return fail_data("the value is nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    return true;
  }

  // Puts a value where the parser stands; answers where it went.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *pending_ = std::move(value);
    return pending_;
  }
  bool put(Json value) { return place(std::move(value)) != nullptr; }

  bool fail_data(std::string message) {
    error_.kind = JsonReadError::Kind::data;
    error_.message = std::move(message);
    return false;
  }

  Json& root_;
  size_t max_depth_;
  // The open containers, outermost first. The pointers hold because a parent gains no element
  // while a child of it is still open.
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  size_t text_size_ = 0;
  JsonReadError error_;
};

}  // namespace

Result<Json, JsonReadError> parse_strict_json(std::string_view text, size_t max_depth) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything after one pass unread; no JSON text holds a raw NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Err(JsonReadError{JsonReadError::Kind::syntax,
                             "a NUL byte at offset " + std::to_string(nul) + " is not JSON"});
  }
  Json root;
  StrictBuilder builder(root, max_depth);
  // Must come before the parse: with the size still 0, syntax errors would be reported as eof.
  builder.set_text_size(text.size());
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Err(builder.error());
  return root;
}

}  // namespace qm
