#include "ledrix_lib/cli_client.hpp"

#include <algorithm>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/output.hpp"
#include "ledrix_lib/subcommands.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::cli_client {
namespace {

using Scan = std::variant<ParsedArgs, Usage>;

Usage usage(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string m = "usage: ";
  m += a;
  m += b;
  m += c;
  return Usage{std::move(m)};
}

bool begins_with_two_hyphens(std::string_view s) { return s.size() >= 2 && s[0] == '-' && s[1] == '-'; }

// Left-to-right scan of the five known flags; the first fault ends it.
Scan scan_args(std::span<const std::string> args) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--case-sensitive") {
      parsed.flags.case_sensitive = true;
    } else if (arg == "--whole-word") {
      parsed.flags.whole_word = true;
    } else if (arg == "--regex") {
      parsed.flags.regex = true;
    } else if (arg == "--force") {
      parsed.flags.force = true;
    } else if (arg == "--vault") {
      if (i + 1 == args.size()) return usage("--vault requires a value");
      parsed.flags.vault = args[++i];
    } else if (begins_with_two_hyphens(arg)) {
      return usage("unknown flag ", arg);
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// The flags other than --force, which only writes accept.
bool has_non_write_flags(const FlagSet& f) { return f.vault || f.case_sensitive || f.whole_word || f.regex; }

// The usage fault of a flag the subcommand does not accept, if any.
std::optional<Usage> refuse_flags(const cli::Subcommand& command, const FlagSet& flags) {
  switch (command.flags) {
    case cli::FlagPolicy::None:
      return reject_all_flags(command.name, flags);
    case cli::FlagPolicy::Search:
      if (flags.force) return usage(command.name, " does not take --force");
      break;
    case cli::FlagPolicy::Write:
      if (has_non_write_flags(flags)) return usage(command.name, " takes no such flags");
      break;
  }
  return std::nullopt;
}

// The not-running message on standard error, exit code 3.
int unreachable() {
  std::string line(UNREACHABLE_MESSAGE);
  line += '\n';
  return output::to_stderr(line, 3);
}

// The command sends its arguments' bytes as they are, as it always has.
void append_json_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json_text::append_string_as_is(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::optional<Usage> reject_all_flags(std::string_view name, const FlagSet& flags) {
  if (flags.empty()) return std::nullopt;
  return usage(name, " takes no flags");
}

PlanResult plan_request(std::string_view name, std::span<const std::string> args) {
  const cli::Subcommand* command = cli::find_subcommand(name);
  Scan scan = scan_args(args);
  if (auto* u = std::get_if<Usage>(&scan)) return std::move(*u);
  if (command == nullptr) return usage("unknown subcommand ", name);
  const ParsedArgs& parsed = std::get<ParsedArgs>(scan);
  const auto& pos = parsed.positional;
  const FlagSet& flags = parsed.flags;

  if (auto refused = refuse_flags(*command, flags)) return *refused;
  if (pos.size() != command->positional_count()) {
    if (command->synopsis.empty()) return usage(name, " takes no arguments");
    return usage(name, " ", command->synopsis);
  }
  if (command->writes()) {
    WritePlan plan{std::nullopt, std::nullopt, std::string(name), flags.force};
    if (!pos.empty()) {
      plan.vault = pos[0];
      plan.path = pos[1];
    }
    return RequestPlan{std::move(plan)};
  }
  GetPlan plan{std::string(command->endpoint), {}};
  for (std::size_t i = 0; i < pos.size(); ++i) plan.query.emplace_back(command->positional[i], pos[i]);
  if (flags.vault) plan.query.emplace_back("vault", *flags.vault);
  if (flags.case_sensitive) plan.query.emplace_back("caseSensitive", "true");
  if (flags.whole_word) plan.query.emplace_back("wholeWord", "true");
  if (flags.regex) plan.query.emplace_back("regex", "true");
  return RequestPlan{std::move(plan)};
}

std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  // ASCII alphanumerics and "*-._" pass; a space becomes "+"; every other
  // byte is percent-encoded with upper-case hex digits.
  static constexpr auto kUnreserved = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += boost::urls::encode(key, kUnreserved, opts);
    out += '=';
    out += boost::urls::encode(value, kUnreserved, opts);
  }
  return out;
}

std::string get_target(const GetPlan& plan) {
  if (plan.query.empty()) return plan.endpoint;
  return plan.endpoint + "?" + form_urlencode(plan.query);
}

namespace {

// The body of a write without its content, and where the content goes.
std::string write_body_around(const WritePlan& plan, std::size_t& content_at) {
  std::string body = "{\"content\":";
  content_at = body.size();
  body += plan.force ? ",\"force\":true" : ",\"force\":false";
  body += ",\"op\":";
  json_text::append_string_as_is(body, plan.op);
  body += ",\"path\":";
  append_json_optional(body, plan.path);
  body += ",\"vault\":";
  append_json_optional(body, plan.vault);
  body += '}';
  return body;
}

}  // namespace

std::string write_body(const WritePlan& plan, std::string_view content) {
  std::size_t at = 0;
  const std::string around = write_body_around(plan, at);
  std::string body;
  // Room for the content with a little escaping, so the large string is
  // written in place rather than copied as it grows.
  body.reserve(around.size() + content.size() + content.size() / 16 + 256);
  body.append(around, 0, at);
  json_text::append_string_as_is(body, content);
  body.append(around, at);
  return body;
}

namespace {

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

}  // namespace

int run_agent(std::string_view name, std::span<const std::string> args) {
  return run_agent(name, args, loopback_http::Timeouts{});
}

int run_agent(std::string_view name, std::span<const std::string> args,
              const loopback_http::Timeouts& timeouts) {
  std::vector<std::string> filtered;
  filtered.reserve(args.size());
  std::copy_if(args.begin(), args.end(), std::back_inserter(filtered),
               [](const std::string& a) { return a != "--json"; });

  PlanResult planned = plan_request(name, filtered);
  if (auto* u = std::get_if<Usage>(&planned)) return output::error_line(u->message, 2);
  const RequestPlan& plan = std::get<RequestPlan>(planned);

  auto path = mcp::discovery::cli_json_path_standalone();
  if (auto* e = std::get_if<Error>(&path)) return output::error_line(e->message, 3);
  auto record = mcp::discovery::read_trusted_cli_json(std::get<std::filesystem::path>(path));
  if (!record) return unreachable();

  loopback_http::Request request;
  request.authorization = "Bearer " + record->token;
  if (const auto* get = std::get_if<GetPlan>(&plan)) {
    request.target = get_target(*get);
  } else {
    // Someone who forgot to pipe the content in would otherwise look at a
    // command that waits without a word.
    if (::isatty(STDIN_FILENO) == 1) {
      (void)output::error_line("reading the note content from standard input until end of file (Ctrl-D)", 0);
    }
    std::string content;
    if (const int err = platform::read_all(STDIN_FILENO, content); err != 0) {
      return output::error_line("could not read standard input: " + platform::os_error_text(err), 1);
    }
    if (!text::is_valid_utf8(content)) {
      return output::error_line("standard input is not valid UTF-8 text; note content must be UTF-8", 2);
    }
    request.post = true;
    request.target = "/v1/write";
    // The content is escaped into the socket as it is sent.
    request.body = write_body_around(std::get<WritePlan>(plan), request.json_string_at);
    request.json_string = std::move(content);
  }

  const std::size_t max_reply_body = request.max_reply_body;
  // The exchange reports every failure as an error; should anything be
  // thrown all the same, it is a transport failure like any other.
  Result<loopback_http::Reply> exchanged = Error{};
  try {
    exchanged = loopback_http::exchange(record->port, std::move(request), timeouts);
  } catch (...) {
    return unreachable();
  }
  if (is_error(exchanged)) return unreachable();
  loopback_http::Reply& reply = std::get<loopback_http::Reply>(exchanged);
  const bool success = reply.status >= 200 && reply.status <= 299;

  if (success) {
    if (reply.body_too_large) {
      return output::error_line("the reply from Ledrix is larger than " + std::to_string(max_reply_body) +
                                    " bytes; nothing was printed",
                                3);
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

}  // namespace ledrix::cli_client
