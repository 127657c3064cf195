#include "ledrix_mcp/tool_result.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::mcp {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Parser events that keep nothing but the kind of the top-level value and
// whether every number is finite.
class ShapeHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return begin(JsonShape::Array); }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return begin(JsonShape::Object); }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return begin(JsonShape::Other); }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return begin(JsonShape::Other); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return begin(JsonShape::Other); }
  bool on_double(double d, string_view, error_code& ec) {
    // Infinity has no JSON form: the value could not be written as read.
    if (!std::isfinite(d)) {
      ec = json::make_error_code(json::error::exponent_overflow);
      return false;
    }
    return begin(JsonShape::Other);
  }
  bool on_bool(bool, error_code&) { return begin(JsonShape::Other); }
  bool on_null(error_code&) { return begin(JsonShape::Other); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  JsonShape shape() const { return shape_; }

 private:
  bool begin(JsonShape shape) {
    if (!started_) shape_ = shape;
    started_ = true;
    return true;
  }
  bool started_ = false;
  JsonShape shape_ = JsonShape::Invalid;
};

constexpr std::string_view TEXT_HEAD = R"({"content":[{"type":"text","text":)";
constexpr std::string_view STRUCTURED_HEAD = R"(],"structuredContent":)";

// The result line of `size` bytes with `body` as its only content, built
// where the body lies: the body is escaped into its place after the head
// (`text_size` bytes, its escaped size) from its end, so a large reply is
// neither copied nor given a second buffer. Room is made first when the
// buffer is short of it, with one byte more for the line feed.
std::string text_result_in_place(std::string head, std::string body, std::size_t size, std::size_t text_size,
                                 std::string_view members) {
  const std::size_t text_at = head.size() + TEXT_HEAD.size();
  const std::size_t body_size = body.size();
  if (body.capacity() < size + 1) body.reserve(size + 1);
  body.resize(size);
  char* const data = body.data();
  json_text::escape_in_place(data, body_size, text_at, text_size);
  std::ranges::copy(TEXT_HEAD, std::ranges::copy(head, data).out);
  char* tail = data + text_at + text_size;
  *tail++ = '}';
  *tail++ = ']';
  tail = std::ranges::copy(members, tail).out;
  *tail++ = '}';
  *tail = '}';
  return body;
}

}  // namespace

JsonShape json_shape(std::string_view text, std::size_t max_depth) {
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<ShapeHandler> parser(options);
  error_code ec;
  // The parser stops at the end of the first value; anything but white
  // space after it makes the text no JSON document.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return JsonShape::Invalid;
  return parser.handler().shape();
}

std::string result_head(const json::value& id) {
  std::string head = R"({"jsonrpc":"2.0","id":)";
  head += json::serialize(id);
  head += R"(,"result":)";
  return head;
}

std::string too_large_sentence(std::string_view tool, std::size_t size, bool more) {
  std::string sentence = "the answer of ";
  sentence += tool;
  sentence += std::string(more ? " is over " : " is ") + std::to_string(size) +
              " bytes, more than one message may hold (" + std::to_string(MAX_ANSWER_LINE) +
              " bytes): ask for a part of it instead, with read_lines or read_section for a note's text, or with "
              "limit and offset for a list";
  return sentence;
}

std::string tool_result_line(const json::value& id, std::string body, std::string_view tool,
                             std::string_view array_member, std::string_view members) {
  if (!text::is_valid_utf8(body)) body = text::decode_utf8_lossy(std::move(body));
  // The structured form only where the reply can be written as it was read,
  // on the line it shares: a line feed between its tokens would end the line.
  JsonShape shape = JsonShape::Invalid;
  if (body.size() <= MAX_STRUCTURED_REPLY && body.find_first_of("\r\n") == std::string::npos) {
    shape = json_shape(body);
  }
  const bool structured = shape == JsonShape::Object || shape == JsonShape::Array;

  std::string head = result_head(id);
  const std::size_t text_size = json_text::escaped_size(body);
  std::size_t size = head.size() + TEXT_HEAD.size() + text_size + 4 + members.size();  // "}]" and "}}"
  if (structured) {
    size += STRUCTURED_HEAD.size() - 1 + body.size();
    if (shape == JsonShape::Array) size += array_member.size() + 5;  // {"member":...}
  }
  if (size > MAX_ANSWER_LINE) {
    std::string error = head;
    error += R"({"content":[{"type":"text","text":)";
    json_text::append_string(error, too_large_sentence(tool, size));
    error += R"(}],"isError":true)";
    error += members;
    error += "}}";
    return error;
  }

  if (!structured) return text_result_in_place(std::move(head), std::move(body), size, text_size, members);

  std::string line;
  line.reserve(size + 1);  // and the line feed the line goes out with
  // Written once from start to end: its pages are faulted in together, not
  // one trap each.
  advise_huge_pages(line.data(), line.capacity());
  prefault_for_writing(line.data(), line.capacity());
  line += head;
  line += TEXT_HEAD;
  json_text::append_string_as_is(line, body);
  line += '}';
  line += STRUCTURED_HEAD;
  if (shape == JsonShape::Array) {
    line += '{';
    json_text::append_string_as_is(line, array_member);
    line += ':';
  }
  line += body;
  if (shape == JsonShape::Array) line += '}';
  line += members;
  line += "}}";
  return line;
}

}  // namespace ledrix::mcp
