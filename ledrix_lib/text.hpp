#pragma once

// UTF-8 checks and the two text repairs the command needs: lossy decoding of
// reply bodies and trimming of Unicode white space.

#include <string>
#include <string_view>

namespace ledrix::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s` as UTF-8, replacing each maximal invalid subpart with U+FFFD,
// as the Unicode Standard recommends. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string s);

// `s` without its leading characters that have the Unicode White_Space
// property. Any bytes are accepted: a sequence that is not valid UTF-8 ends
// the white space like any other character.
std::string_view trim_leading_white_space(std::string_view s);

// `s` without leading and trailing characters that have the Unicode
// White_Space property. `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

}  // namespace ledrix::text
