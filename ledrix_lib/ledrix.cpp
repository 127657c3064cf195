#include "ledrix_lib/ledrix.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/cli_skill.hpp"
#include "ledrix_lib/output.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix {
namespace {

// The not-running message on standard error, exit code 3.
int unreachable() {
  std::string line(cli_client::UNREACHABLE_MESSAGE);
  line += '\n';
  return output::to_stderr(line, 3);
}

// Prints `body` and a line feed with one gathered write, rather than copying
// a reply of any size to append the line feed. What that write leaves (a
// pipe that takes less, a non-blocking descriptor) is written the usual way.
int print_line(std::string_view body) {
  static constexpr char LINE_FEED = '\n';
  iovec pieces[2] = {{const_cast<char*>(body.data()), body.size()}, {const_cast<char*>(&LINE_FEED), 1}};
  ssize_t n = 0;
  do {
    n = ::writev(STDOUT_FILENO, pieces, 2);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0;
  const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (err == 0 && done < body.size()) err = platform::write_all(STDOUT_FILENO, body.substr(done));
  if (err == 0 && done <= body.size()) err = platform::write_all(STDOUT_FILENO, std::string_view(&LINE_FEED, 1));
  if (err == 0) return 0;
  (void)output::error_line("could not write to standard output: " + platform::os_error_text(err), 1);
  return 1;
}

// Runs one agent subcommand against the app found through the discovery
// file and returns its exit code (0 to 3).
int run_agent(std::string_view name, std::span<const std::string> args) {
  std::vector<std::string> filtered;
  filtered.reserve(args.size());
  std::copy_if(args.begin(), args.end(), std::back_inserter(filtered),
               [](const std::string& a) { return a != "--json"; });

  cli_client::PlanResult planned = cli_client::plan_request(name, filtered);
  if (auto* u = std::get_if<cli_client::Usage>(&planned)) return output::error_line(u->message, 2);
  const cli_client::RequestPlan& plan = std::get<cli_client::RequestPlan>(planned);

  auto path = mcp::discovery::cli_json_path_standalone();
  if (auto* e = std::get_if<Error>(&path)) return output::error_line(e->message, 3);
  auto record = mcp::discovery::read_trusted_cli_json(std::get<std::filesystem::path>(path));
  if (!record) return unreachable();

  std::string content;
  if (std::holds_alternative<cli_client::WritePlan>(plan)) {
    // Someone who forgot to pipe the content in would otherwise look at a
    // command that waits without a word.
    if (::isatty(STDIN_FILENO) == 1) {
      (void)output::error_line("reading the note content from standard input until end of file (Ctrl-D)", 0);
    }
    if (const int err = platform::read_all(STDIN_FILENO, content); err != 0) {
      return output::error_line("could not read standard input: " + platform::os_error_text(err), 1);
    }
    if (!text::is_valid_utf8(content)) {
      return output::error_line("standard input is not valid UTF-8 text; note content must be UTF-8", 2);
    }
  }
  loopback_http::Request request = cli_client::make_request(plan, record->token, std::move(content));

  const std::size_t max_reply_body = request.max_reply_body;
  // The exchange reports every failure as an error; should anything be
  // thrown all the same, it is a transport failure like any other.
  Result<loopback_http::Reply> exchanged = Error{};
  try {
    exchanged = loopback_http::exchange(record->port, std::move(request), loopback_http::Timeouts{});
  } catch (...) {
    return unreachable();
  }
  if (is_error(exchanged)) return unreachable();
  loopback_http::Reply& reply = std::get<loopback_http::Reply>(exchanged);
  const bool success = reply.status >= 200 && reply.status <= 299;

  if (success) {
    if (reply.body_too_large) {
      return output::error_line(
          "the reply from Ledrix is larger than " + std::to_string(max_reply_body) + " bytes; nothing was printed", 3);
    }
    if (!reply.body_complete) {
      return output::error_line("the reply from Ledrix was cut off before its end", 3);
    }
    return print_line(text::decode_utf8_lossy(std::move(reply.body)));
  }
  const std::string body = text::decode_utf8_lossy(std::move(reply.body));
  std::string line = std::to_string(reply.status);
  line += " \u2014 ";
  line += text::trim_white_space(body);
  return output::error_line(line, 1);
}

}  // namespace

int run_cli_invocation(cli::Invocation invocation) {
  struct Dispatch {
    int operator()(const cli::Launch&) const { return output::to_stderr(USAGE_TEXT, 2); }
    int operator()(const cli::Open&) const { return output::to_stderr(USAGE_TEXT, 2); }
    int operator()(const cli::HelpOrVersion& h) const {
      return output::to_stdout(h.help ? USAGE_TEXT : VERSION_TEXT, 0);
    }
    int operator()(const cli::Skill& s) const { return cli_skill::run_skill(s.args); }
    int operator()(const cli::Agent& a) const { return run_agent(a.name, a.args); }
  };
  return std::visit(Dispatch{}, invocation);
}

}  // namespace ledrix
