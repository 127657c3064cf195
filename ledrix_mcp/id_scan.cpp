/*
 * Pushes message bytes through Boost.JSON's incremental parser, with a handler that builds no
 * document and keeps just the value of a top-level "id". RequestIdScanner wraps it for input in
 * pieces: feed() as bytes arrive, finish() to learn whether they made one whole value, id() to
 * read the result, reset() before the next message. recover_id() runs the same scan over a message
 * held in memory, after rewriting the lone surrogate escapes the parser would refuse. A parse
 * error latches `failed`, after which id() gives null.
 */
#include "ledrix_mcp/id_scan.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "ledrix_lib/text.hpp"

namespace ledrix::mcp {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Bounds what is held of a string id; a longer one counts as no id at all.
constexpr std::size_t MAX_ID_BYTES = 1024;

// Parser events: tracks the nesting depth, recognises the key "id" of the
// top-level object and keeps the value that follows it.
class IdHandler {
 public:
  // basic_parser requires these four limits of its handler. They are set to the largest size_t
  // because sizes cost nothing here: what is not the id is dropped as it passes.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    // Must be read before open() raises the depth: 0 means that this object is the message itself.
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_part(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key_part(s);
    // The first usable id wins, and nested ones do not count: {"params":{"id":5},"id":7} gives 7,
    // since the inner key is seen at depth 2. After {"id":null,"id":7} it is also 7, because null
    // leaves id_ empty.
    expecting_id_ = depth_ == 1 && top_is_object_ && key_ == "id" && !id_;
    key_.clear();
    key_long_ = false;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (expecting_id_) id_string(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (expecting_id_) {
      id_string(s);
      // Checked on the whole text, since a piece may end inside a character, and needed because
      // scan_options() lets invalid UTF-8 through the parser.
      if (!id_long_ && text::is_valid_utf8(id_text_)) id_ = json::value(json::string_view(id_text_));
      finish_value();
    }
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    if (expecting_id_) id_ = json::value(i);
    finish_value();
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    if (expecting_id_) id_ = json::value(u);
    finish_value();
    return true;
  }
  // A number with a fraction is no valid id, so it ends the wait without being kept.
  bool on_double(double, string_view, error_code&) { return finish_value(); }
  bool on_bool(bool, error_code&) { return finish_value(); }
  bool on_null(error_code&) { return finish_value(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const std::optional<json::value>& id() const { return id_; }

 private:
  // Ending the wait first keeps the contents of "id":{...} or "id":[...] from being taken for the
  // id.
  bool open() {
    finish_value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Any value (or container) after the key "id" ends the wait for it.
  bool finish_value() {
    expecting_id_ = false;
    id_text_.clear();
    id_long_ = false;
    return true;
  }
  // Keys arrive in pieces, so "i" and "d" must join up; past two bytes a key cannot be "id", and
  // the flag keeps later pieces from starting a fresh match.
  void key_part(string_view s) {
    if (key_long_ || key_.size() + s.size() > 2) {
      key_long_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }
  void id_string(string_view s) {
    if (id_long_ || id_text_.size() + s.size() > MAX_ID_BYTES) {
      id_long_ = true;
      id_text_.clear();
      return;
    }
    id_text_.append(s.data(), s.size());
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  bool key_long_ = false;
  bool expecting_id_ = false;
  std::string id_text_;
  bool id_long_ = false;
  std::optional<json::value> id_;
};

json::parse_options scan_options(std::size_t max_depth) {
  json::parse_options options;
  options.max_depth = max_depth;
  options.allow_invalid_utf8 = true;
  return options;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of the escape "\uXXXX" at `at` (the backslash), or -1.
long escaped_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    if (!is_hex(c)) return -1;
    // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', which gives 15.
    const long digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites each escape of a lone surrogate in `s` to "\uFFFD", in place
// (both are six bytes); gives whether there was one.
bool replace_lone_surrogates(std::string& s) {
  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const long unit = escaped_unit(s, i);
      // A well-formed pair takes twelve bytes; 11 here and one from the loop step over both
      // halves, so the low one is not mistaken for a lone one.
      if (is_high(unit) && is_low(escaped_unit(s, i + 6))) {
        i += 11;
      } else if (is_high(unit) || is_low(unit)) {
        s.replace(i + 2, 4, "FFFD");
        replaced = true;
        i += 5;
      } else {
        // Without this skip, the second backslash of an escaped backslash before "ud800" would be
        // read as the start of a surrogate escape.
        ++i;  // the escaped character
      }
    }
  }
  return replaced;
}

}  // namespace

struct RequestIdScanner::Impl {
  explicit Impl(std::size_t max_depth) : parser(scan_options(max_depth)) {}
  json::basic_parser<IdHandler> parser;
  bool failed = false;
};

RequestIdScanner::RequestIdScanner(std::size_t max_depth)
    : max_depth_(max_depth), impl_(std::make_unique<Impl>(max_depth)) {}
RequestIdScanner::~RequestIdScanner() = default;

void RequestIdScanner::feed(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  error_code ec;
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) impl_->failed = true;
}

bool RequestIdScanner::finish() {
  if (impl_->failed) return false;
  error_code ec;
  // Passing false says that no more input follows, which turns a value still open into an error.
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) impl_->failed = true;
  return !impl_->failed;
}

json::value RequestIdScanner::id() const {
  const auto& id = impl_->parser.handler().id();
  if (impl_->failed || !id) return nullptr;
  return *id;
}

void RequestIdScanner::reset() { impl_ = std::make_unique<Impl>(max_depth_); }

// Works on a copy, since the surrogate rewrite changes bytes and the caller's message is a view.
RecoveredId recover_id(std::string_view message) {
  std::string copy(message);
  RecoveredId found;
  found.lone_surrogate = replace_lone_surrogates(copy);
  RequestIdScanner scanner;
  scanner.feed(copy);
  found.grammar = scanner.finish();
  if (!found.grammar) return found;
  found.id = scanner.id();
  // A replacement inside the id itself leaves a different id: not the one
  // the client would match.
  if (found.lone_surrogate && found.id.is_string() && found.id.get_string().find("\uFFFD") != json::string::npos) {
    found.id = nullptr;
  }
  return found;
}

}  // namespace ledrix::mcp
