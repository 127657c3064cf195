#include "ledrix_lib/output.hpp"

#include <unistd.h>

#include <string>

#include "ledrix_lib/platform.hpp"

namespace ledrix::output {

int to_stdout(std::string_view text, int code) {
  const int err = platform::write_all(STDOUT_FILENO, text);
  if (err == 0) return code;
  error_line("could not write to standard output: " + platform::os_error_text(err), code);
  return code == 0 ? 1 : code;
}

int to_stderr(std::string_view text, int code) {
  (void)platform::write_all(STDERR_FILENO, text);
  return code;
}

int error_line(std::string_view message, int code) {
  std::string line;
  line.reserve(message.size() + 9);
  line += "ledrix: ";
  line += message;
  line += '\n';
  return to_stderr(line, code);
}

}  // namespace ledrix::output
