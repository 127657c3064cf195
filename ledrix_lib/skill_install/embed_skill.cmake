# Turns the skill document into a C++ header at build time and checks its
# shape first, so that an edit that breaks the document fails the build.
#
#   cmake -DINPUT=<SKILL.md.in> -DOUTPUT=<header> -P embed_skill.cmake

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

string(REGEX MATCHALL ".." bytes "${hex}")
set(line_feeds ${bytes})
list(FILTER line_feeds INCLUDE REGEX "^0a$")
list(LENGTH line_feeds lines)
set(forbidden ${bytes})
list(FILTER forbidden INCLUDE REGEX "^(0d|09)$")
list(LENGTH forbidden forbidden_count)
list(GET bytes -1 last)

set(expected_size 3354)
set(expected_lines 47)
if(NOT size EQUAL expected_size OR NOT lines EQUAL expected_lines)
  message(FATAL_ERROR "${INPUT}: ${size} bytes in ${lines} lines; "
          "the skill document has ${expected_size} bytes in ${expected_lines} lines")
endif()
if(NOT last STREQUAL "0a")
  message(FATAL_ERROR "${INPUT}: the last line must end with a line feed")
endif()
if(NOT forbidden_count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: carriage returns and tabs do not belong in the skill document")
endif()

# Every byte as a \xNN escape, 32 bytes to a line: no delimiter or quoting
# problem can arise, whatever the document holds.
set(body "")
set(offset 0)
while(offset LESS hex_length)
  string(SUBSTRING "${hex}" ${offset} 64 chunk)
  string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
  string(APPEND body "    \"${chunk}\"\n")
  math(EXPR offset "${offset} + 64")
endwhile()

file(WRITE "${OUTPUT}"
"// Generated from ${INPUT} at build time; edit that file, not this one.
#pragma once

#include <string_view>

namespace ledrix::skill_install::content::embedded {

inline constexpr char TEMPLATE_BYTES[] =
${body}    ;

inline constexpr std::string_view TEMPLATE{TEMPLATE_BYTES, ${size}};

}  // namespace ledrix::skill_install::content::embedded
")
