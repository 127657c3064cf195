#pragma once

// Appending JSON text by hand, for the texts that are built on hot paths
// (the server's replies: search results, note contents; the command's write
// body) where a DOM would only add copies. The escaping is the shortest
// form: the two-character escapes for ", \, \b, \f, \n, \r and \t, \u00xx
// (lower-case hex) for the other control characters, every other byte as is
// ("/", DEL, U+2028 and U+2029 included).

#include <string>
#include <string_view>

namespace ledrix::json_text {

// Appends `s` as a JSON string literal, quotes included. Bytes that do not
// form valid UTF-8 are replaced by U+FFFD so the reply is always valid JSON.
void append_string(std::string& out, std::string_view s);

// Appends `s` as a JSON string literal, quotes included, with its bytes as
// they are: for text already known to be valid UTF-8, or where bytes that
// are not must reach the reader unchanged (the command's write body).
void append_string_as_is(std::string& out, std::string_view s);

// Appends an unsigned number in decimal.
void append_number(std::string& out, unsigned long long n);

// The JSON object {"error": message}, the body of every error reply.
std::string error_body(std::string_view message);

}  // namespace ledrix::json_text
