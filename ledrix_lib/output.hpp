#pragma once

// The command layer's only way to print. Each call writes its text in one
// piece and folds a failed write into the exit code, so a closed pipe never
// turns a failure into a success or kills the process.

#include <string_view>

namespace ledrix::output {

// Writes `text` to standard output and returns `code`. When standard output
// cannot take the text, reports that on standard error and returns 1 if
// `code` was 0 (otherwise `code` stands).
int to_stdout(std::string_view text, int code);

// Writes `text` to standard error and returns `code`; the caller is already
// reporting a failure, so a failed write changes nothing further.
int to_stderr(std::string_view text, int code);

// Writes "ledrix: {message}\n" to standard error and returns `code`.
int error_line(std::string_view message, int code);

// Writes `body` and a line feed to standard output and returns 0; when
// standard output cannot take them, reports that on standard error and
// returns 1. A body of any size is written without a copy.
int print_line(std::string_view body);

}  // namespace ledrix::output
