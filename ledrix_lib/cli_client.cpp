#include "ledrix_lib/cli_client.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <charconv>
#include <cstdint>

#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/listener_owner.hpp"
#include "ledrix_lib/subcommands.hpp"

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

// Left-to-right scan of the flags in cli::FLAGS; the first fault ends it.
Scan scan_args(std::span<const std::string> args) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const cli::Flag* flag = cli::find_flag(arg)) {
      if (!flag->takes_value) {
        parsed.flags[*flag] = std::string();
      } else {
        if (i + 1 == args.size()) return usage(flag->option, " requires a value");
        parsed.flags[*flag] = args[++i];
      }
    } else if (begins_with_two_hyphens(arg)) {
      return usage("unknown flag ", arg);
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// The first flag given that `command` does not accept, or null.
const cli::Flag* first_refused(const cli::Subcommand& command, const FlagSet& flags) {
  for (const cli::Flag& flag : cli::FLAGS) {
    if (flags.has(flag) && !command.accepts(flag)) return &flag;
  }
  return nullptr;
}

// The usage fault of a flag the subcommand does not accept, if any.
std::optional<Usage> refuse_flags(const cli::Subcommand& command, const FlagSet& flags) {
  if (command.flags == cli::FlagPolicy::None) return reject_all_flags(command.name, flags);
  const cli::Flag* refused = first_refused(command, flags);
  if (refused == nullptr) return std::nullopt;
  if (command.flags == cli::FlagPolicy::DoesNotTake) return usage(command.name, " does not take ", refused->option);
  return usage(command.name, " takes no such flags");
}

// The whole number a number flag's value stands for, in its range, or null.
std::optional<std::uint64_t> flag_number(const cli::Flag& flag, std::string_view value) {
  std::uint64_t n = 0;
  const char* end = value.data() + value.size();
  if (value.empty() || value[0] < '0' || value[0] > '9') return std::nullopt;
  const auto [at, ec] = std::from_chars(value.data(), end, n);
  if (ec != std::errc{} || at != end || n < flag.min || n > flag.max) return std::nullopt;
  return n;
}

// Checks the values of the number flags given and writes each in its plain
// decimal form; the usage fault of the first out of its range.
std::optional<Usage> check_numbers(FlagSet& flags) {
  for (const cli::Flag& flag : cli::FLAGS) {
    if (!flag.number || !flags.has(flag)) continue;
    const auto n = flag_number(flag, *flags[flag]);
    if (!n) {
      if (flag.max == cli::NO_UPPER_BOUND) {
        return usage(flag.option, " takes a whole number from ", std::to_string(flag.min) + " up");
      }
      return usage(flag.option, " takes a whole number from ",
                   std::to_string(flag.min) + " to " + std::to_string(flag.max));
    }
    flags[flag] = std::to_string(*n);
  }
  return std::nullopt;
}

// Whether two flags that choose the same member were given.
bool chooses_twice(const FlagSet& flags) {
  for (const cli::Flag& a : cli::FLAGS) {
    for (const cli::Flag& b : cli::FLAGS) {
      if (&a < &b && !a.choice.empty() && a.key == b.key && flags.has(a) && flags.has(b)) return true;
    }
  }
  return false;
}

// The body members of a post: its positional arguments, then each flag the
// subcommand takes (a member chosen by flags once, at its first flag).
PostPlan post_plan(const cli::Subcommand& command, const std::vector<std::string>& pos, const FlagSet& flags) {
  PostPlan plan{std::string(command.endpoint), {}, command.content};
  for (std::size_t i = 0; i < pos.size(); ++i) plan.members.emplace_back(command.positional[i], pos[i]);
  for (const cli::Flag& flag : cli::FLAGS) {
    if (!command.accepts(flag)) continue;
    if (!flag.choice.empty()) {
      auto& members = plan.members;
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == flag.key; });
      if (it == members.end()) it = members.emplace(members.end(), flag.key, std::string(flag.unchosen));
      if (flags.has(flag)) it->second = std::string(flag.choice);
    } else if (!flag.takes_value) {
      plan.members.emplace_back(flag.key, flags.has(flag));
    } else if (flags.has(flag)) {
      plan.members.emplace_back(flag.key, *flags[flag]);
    }
  }
  return plan;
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

bool FlagSet::empty() const {
  for (const auto& slot : given) {
    if (slot) return false;
  }
  return true;
}

std::optional<Usage> reject_all_flags(std::string_view name, const FlagSet& flags) {
  if (flags.empty()) return std::nullopt;
  return usage(name, " takes no flags");
}

bool sends_content(const RequestPlan& plan) {
  if (const auto* post = std::get_if<PostPlan>(&plan)) return post->content;
  return std::holds_alternative<WritePlan>(plan);
}

PlanResult plan(const cli::Subcommand& command, const ParsedArgs& args) {
  const auto& pos = args.positional;
  FlagSet flags = args.flags;
  if (auto refused = refuse_flags(command, flags)) return *refused;
  if (pos.size() < command.required_count() || pos.size() > command.positional_count()) {
    if (command.synopsis.empty()) return usage(command.name, " takes no arguments");
    return usage(command.name, " ", command.synopsis);
  }
  if (auto fault = check_numbers(flags)) return *fault;
  if (chooses_twice(flags)) return usage(command.name, " ", command.synopsis);
  if (command.method == cli::Method::Post) return RequestPlan{post_plan(command, pos, flags)};
  if (command.method == cli::Method::Write) {
    WritePlan plan{std::nullopt, std::nullopt, std::string(command.name), flags.has(*cli::find_flag("--force")),
                   flags[*cli::find_flag("--if-revision")]};
    if (!pos.empty()) {
      plan.vault = pos[0];
      plan.path = pos[1];
    }
    return RequestPlan{std::move(plan)};
  }
  GetPlan plan{std::string(command.endpoint), {}};
  for (std::size_t i = 0; i < pos.size(); ++i) plan.query.emplace_back(command.positional[i], pos[i]);
  append_flag_query(plan.query, flags);
  return RequestPlan{std::move(plan)};
}

PlanResult plan_request(std::string_view name, std::span<const std::string> args) {
  Scan scan = scan_args(args);
  if (auto* u = std::get_if<Usage>(&scan)) return std::move(*u);
  const cli::Subcommand* command = cli::find_subcommand(name);
  if (command == nullptr) return usage("unknown subcommand ", name);
  return plan(*command, std::get<ParsedArgs>(scan));
}

void append_flag_query(std::vector<std::pair<std::string, std::string>>& query, const FlagSet& flags) {
  for (const cli::Flag& flag : cli::FLAGS) {
    if (!flags.has(flag)) continue;
    query.emplace_back(flag.key, flag.takes_value ? *flags[flag] : std::string("true"));
  }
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
  if (plan.if_revision) {
    body += ",\"ifRevision\":";
    json_text::append_string_as_is(body, *plan.if_revision);
  }
  body += ",\"op\":";
  json_text::append_string_as_is(body, plan.op);
  body += ",\"path\":";
  append_json_optional(body, plan.path);
  body += ",\"vault\":";
  append_json_optional(body, plan.vault);
  body += '}';
  return body;
}

// The body of a post without its content, and where the content goes (at
// the end of "{\"content\":" when the plan has it).
std::string post_body_around(const PostPlan& plan, std::size_t& content_at) {
  std::string body = "{";
  content_at = loopback_http::Request::NO_JSON_STRING;
  if (plan.content) {
    body += "\"content\":";
    content_at = body.size();
  }
  bool first = !plan.content;
  for (const auto& [key, value] : plan.members) {
    if (!first) body += ',';
    first = false;
    json_text::append_string_as_is(body, key);
    body += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      json_text::append_string_as_is(body, *text);
    } else {
      body += std::get<bool>(value) ? "true" : "false";
    }
  }
  body += '}';
  return body;
}

}  // namespace

std::string post_body(const PostPlan& plan, std::string_view content) {
  std::size_t at = 0;
  std::string around = post_body_around(plan, at);
  if (at == loopback_http::Request::NO_JSON_STRING) return around;
  std::string body = around.substr(0, at);
  json_text::append_string_as_is(body, content);
  body.append(around, at);
  return body;
}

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

loopback_http::Request make_request(const RequestPlan& plan, std::string_view token, std::string content) {
  loopback_http::Request request;
  request.authorization = "Bearer ";
  request.authorization += token;
  if (const auto* get = std::get_if<GetPlan>(&plan)) {
    request.target = get_target(*get);
  } else if (const auto* post = std::get_if<PostPlan>(&plan)) {
    request.post = true;
    request.target = post->endpoint;
    request.body = post_body_around(*post, request.json_string_at);
    if (post->content) request.json_string = std::move(content);
  } else {
    request.post = true;
    request.target = "/v1/write";
    // The content is escaped into the socket as it is sent.
    request.body = write_body_around(std::get<WritePlan>(plan), request.json_string_at);
    request.json_string = std::move(content);
  }
  return request;
}

namespace {

Error not_running() { return Error{ErrorCode::unavailable, std::string(NOT_RUNNING_MESSAGE)}; }

// The record of the discovery file, when it can be trusted.
Result<mcp::discovery::CliJson> read_record() {
  auto path = mcp::discovery::cli_json_path_standalone();
  if (path.failed()) return Error{ErrorCode::unavailable, path.error().message};
  auto record = mcp::discovery::read_trusted_cli_json(path.value());
  if (!record) return not_running();
  return std::move(*record);
}

}  // namespace

Result<loopback_http::Reply> send(const RequestPlan& plan, const ContentSource& content,
                                  const loopback_http::Timeouts& timeouts, std::size_t max_reply_body,
                                  bool reply_spare) {
  auto record = read_record();
  if (record.failed()) return record.error();
  // A write's text is taken before the check, as close to the exchange as
  // it can be, so that the listener checked is the one connected to.
  std::string text;
  if (sends_content(plan)) {
    auto given = content();
    if (given.failed()) return given.error();
    text = std::move(given.value());
  }
  const mcp::discovery::CliJson& app = record.value();
  // A file left behind by an app that was killed names a port that another
  // user may have taken since, who would receive the token and the request
  // and could answer anything.
  if (!listener_owner::is_ours(app.port)) return not_running();
  loopback_http::Request request = make_request(plan, app.token, std::move(text));
  request.max_reply_body = max_reply_body;
  request.reply_spare = reply_spare;
  // The exchange reports every failure as an error; should anything be
  // thrown all the same, it is a transport failure like any other.
  Result<loopback_http::Reply> exchanged = Error{};
  try {
    exchanged = loopback_http::exchange(app.port, std::move(request), timeouts);
  } catch (...) {
    return not_running();
  }
  if (exchanged.failed()) return not_running();
  return exchanged;
}

}  // namespace ledrix::cli_client
