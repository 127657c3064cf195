#pragma once

// Appending JSON text by hand, for the replies that are built on hot paths
// (search results, note contents) where a DOM would only add copies.

#include <string>
#include <string_view>

namespace ledrix::headless::json_text {

// Appends `s` as a JSON string literal, quotes included. Bytes that do not
// form valid UTF-8 are replaced by U+FFFD so the reply is always valid JSON.
void append_string(std::string& out, std::string_view s);

// Appends an unsigned number in decimal.
void append_number(std::string& out, unsigned long long n);

// The JSON object {"error": message}, the body of every error reply.
std::string error_body(std::string_view message);

}  // namespace ledrix::headless::json_text
