#pragma once

// Turns the app's reply to a tool's request into the line of the tool
// result: the reply's text escaped once into the line, its JSON beside it as
// structuredContent when it is small and well-formed, and never a line over
// the limit of one answer.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace ledrix::mcp {

// The longest line ledrix-mcp sends.
inline constexpr std::size_t MAX_ANSWER_LINE = std::size_t{8} << 20;

// Replies up to this size also go into structuredContent; larger ones only
// as text (which is the same JSON).
inline constexpr std::size_t MAX_STRUCTURED_REPLY = std::size_t{1} << 20;

// Deepest nesting of a reply given as structuredContent.
inline constexpr std::size_t MAX_STRUCTURED_DEPTH = 64;

// What a text is as JSON: one object, one array, another value or not JSON
// (not UTF-8, too deep, a number out of a double's range, more than one
// value). Checked without building it.
enum class JsonShape { Object, Array, Other, Invalid };
JsonShape json_shape(std::string_view text, std::size_t max_depth = MAX_STRUCTURED_DEPTH);

// The start of a result line for `id`: `{"jsonrpc":"2.0","id":<id>,"result":`.
std::string result_head(const boost::json::value& id);

// The result line of a tool whose request `tool` the app answered with
// `body` (a 2xx reply read to its end): the body as the text content and,
// when small, its JSON as structuredContent (an array as the member
// `array_member` of an object). A line that would pass MAX_ANSWER_LINE is an
// error result naming the bounded ways to ask instead.
// `members`, when given, are further members of the result as JSON text,
// each after a comma (`,"resultType":"complete"`).
std::string tool_result_line(const boost::json::value& id, std::string body, std::string_view tool,
                             std::string_view array_member, std::string_view members = {});

// The sentence of an answer of `size` bytes (`more`: at least that many)
// too large for one line.
std::string too_large_sentence(std::string_view tool, std::size_t size, bool more = false);

}  // namespace ledrix::mcp
