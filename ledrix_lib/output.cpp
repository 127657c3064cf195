#include "ledrix_lib/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ledrix_lib/platform.hpp"

namespace ledrix::output {

int to_stdout(std::string_view text, int code) {
  auto written = platform::write_all(STDOUT_FILENO, text);
  if (!written.failed()) return code;
  error_line("could not write to standard output: " + written.error().message, code);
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

int print_line(std::string_view body) {
  // One gathered write, rather than copying a reply of any size to append
  // the line feed. What that write leaves (a pipe that takes less, a
  // non-blocking descriptor) is written the usual way.
  static constexpr char LINE_FEED = '\n';
  iovec pieces[2] = {{const_cast<char*>(body.data()), body.size()}, {const_cast<char*>(&LINE_FEED), 1}};
  ssize_t n = 0;
  do {
    n = ::writev(STDOUT_FILENO, pieces, 2);
  } while (n < 0 && errno == EINTR);
  Result<void> written;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) written = platform::os_error(errno);
  const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (!written.failed() && done < body.size()) written = platform::write_all(STDOUT_FILENO, body.substr(done));
  if (!written.failed() && done <= body.size()) {
    written = platform::write_all(STDOUT_FILENO, std::string_view(&LINE_FEED, 1));
  }
  if (!written.failed()) return 0;
  (void)error_line("could not write to standard output: " + written.error().message, 1);
  return 1;
}

}  // namespace ledrix::output
