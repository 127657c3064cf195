#include "ledrix_lib/ledrix.hpp"

#include <unistd.h>

#include <algorithm>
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

// The exit code of a send that brought no reply: 3 when there is no app to
// ask, 2 for a note text that is not UTF-8, 1 when it could not be read.
int no_reply_code(const Error& error) {
  if (error.code == ErrorCode::unavailable) return 3;
  return error.code == ErrorCode::not_text ? 2 : 1;
}

// A write's note text: standard input to its end, which must be UTF-8.
Result<std::string> read_content() {
  // Someone who forgot to pipe the content in would otherwise look at a
  // command that waits without a word.
  if (::isatty(STDIN_FILENO) == 1) {
    (void)output::error_line("reading the note content from standard input until end of file (Ctrl-D)", 0);
  }
  std::string content;
  if (auto read = platform::read_all(STDIN_FILENO, content); read.failed()) {
    return Error{ErrorCode::io, "could not read standard input: " + read.error().message};
  }
  if (!text::is_valid_utf8(content)) {
    return Error{ErrorCode::not_text, "standard input is not valid UTF-8 text; note content must be UTF-8"};
  }
  return content;
}

// Prints the reply of a send and gives the exit code (0, 1 or 3).
int print_reply(loopback_http::Reply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    const std::string body = text::decode_utf8_lossy(std::move(reply.body));
    std::string line = std::to_string(reply.status);
    line += " \u2014 ";
    line += text::trim_white_space(body);
    return output::error_line(line, 1);
  }
  if (reply.body_too_large) {
    return output::error_line("the reply from Ledrix is larger than " +
                                  std::to_string(loopback_http::DEFAULT_MAX_REPLY_BODY) + " bytes; nothing was printed",
                              3);
  }
  if (!reply.body_complete) return output::error_line("the reply from Ledrix was cut off before its end", 3);
  return output::print_line(text::decode_utf8_lossy(std::move(reply.body)));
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
  auto sent = cli_client::send(std::get<cli_client::RequestPlan>(planned), read_content);
  if (sent.failed()) return output::error_line(sent.error().message, no_reply_code(sent.error()));
  return print_reply(sent.value());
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
