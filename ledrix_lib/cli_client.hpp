#pragma once

// Agent subcommands: planning the one request of a subcommand, building it
// and sending it to the running app. Nothing here prints: a program that
// talks to the app the way the command does (the command, the MCP bridge)
// links this, the exchange and the discovery reader without the command's
// output layer.

#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ledrix_lib/loopback_http.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "ledrix_lib/subcommands.hpp"

namespace ledrix::cli_client {

// The flags given, one slot per row of cli::FLAGS in its order: a value
// flag's value, an empty text for a switch, nothing when it was not given.
struct FlagSet {
  std::array<std::optional<std::string>, std::size(cli::FLAGS)> given;

  // The slot of `flag`, a row of cli::FLAGS.
  std::optional<std::string>& operator[](const cli::Flag& flag) { return given[cli::flag_index(flag)]; }
  const std::optional<std::string>& operator[](const cli::Flag& flag) const { return given[cli::flag_index(flag)]; }
  bool has(const cli::Flag& flag) const { return (*this)[flag].has_value(); }
  bool empty() const;
  bool operator==(const FlagSet&) const = default;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  FlagSet flags;
  bool operator==(const ParsedArgs&) const = default;
};

struct GetPlan {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> query;
  bool operator==(const GetPlan&) const = default;
};

// A write through /v1/write.
struct WritePlan {
  std::optional<std::string> vault;
  std::optional<std::string> path;
  std::string op;
  bool force = false;
  // The revision the note must still have ("ifRevision"), when given.
  std::optional<std::string> if_revision = std::nullopt;
  bool operator==(const WritePlan&) const = default;
};

// A write to an endpoint of its own: a JSON object of the members, in their
// order, and the note text as "content" when `content` is set.
struct PostPlan {
  using Value = std::variant<std::string, bool>;
  std::string endpoint;
  std::vector<std::pair<std::string, Value>> members;
  bool content = false;
  bool operator==(const PostPlan&) const = default;
};

using RequestPlan = std::variant<GetPlan, WritePlan, PostPlan>;

// Whether the request of `plan` carries a note text.
bool sends_content(const RequestPlan& plan);

// A usage fault: one line beginning "usage: ".
struct Usage {
  std::string message;
  bool operator==(const Usage&) const = default;
};

using PlanResult = std::variant<RequestPlan, Usage>;

// Why a send brought no reply when the app is not to be found; each program
// puts its own prefix before it.
inline constexpr std::string_view NOT_RUNNING_MESSAGE =
    "Ledrix is not running, or agent access is disabled in Settings. "
    "Launch Ledrix and enable agent access.";

// The request of `command` for arguments already told apart into positional
// arguments and flags, or the usage message of the first fault.
PlanResult plan(const cli::Subcommand& command, const ParsedArgs& args);

// Parses a subcommand's arguments ("--json" already removed) into
// positional arguments and flags and plans its request (see plan), or gives
// the usage message of the first fault.
PlanResult plan_request(std::string_view name, std::span<const std::string> args);

// "usage: {name} takes no flags" when any flag was given.
std::optional<Usage> reject_all_flags(std::string_view name, const FlagSet& flags);

// Appends the query parameters of the given flags, in the table's order: a
// value flag as `key=value`, a switch as `key=true`.
void append_flag_query(std::vector<std::pair<std::string, std::string>>& query, const FlagSet& flags);

// application/x-www-form-urlencoded serialisation of the pairs, joined by "&".
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);

// The request target of a GET plan: endpoint, then "?" and the encoded query
// when there is one.
std::string get_target(const GetPlan& plan);

// Compact JSON body of a write: "content", "force", "ifRevision" (when
// given), "op", "path", "vault".
std::string write_body(const WritePlan& plan, std::string_view content);

// Compact JSON body of a post: "content" first when the plan has it, then
// its members.
std::string post_body(const PostPlan& plan, std::string_view content = {});

// The request of a plan, authorised by `token`. A write's `content` goes
// into the body's "content" member, escaped into the socket as it is sent
// (Request::json_string), so the request holds no escaped copy of it.
loopback_http::Request make_request(const RequestPlan& plan, std::string_view token, std::string content = {});

// Gives the note text of a write once the app has been found, so that
// nothing is read when there is no app to send it to. Its error ends the
// send and is returned as it is.
using ContentSource = std::function<Result<std::string>()>;

// Sends the request of `plan` to the app named by the discovery file, which
// is read afresh (the app may have restarted on another port): finds the
// file, reads the record if it can be trusted, takes a write's text from
// `content` (called only when sends_content(plan)), makes sure the socket listening on the
// record's port belongs to this user, makes the request and exchanges it.
// Gives the reply, or an error: ErrorCode::unavailable with the reason there is no app to ask
// (NOT_RUNNING_MESSAGE, or why the file's place is unknown), or the error of
// `content`. A failed exchange is never thrown; what `content` throws, or
// memory running out while the request is made, is left to the caller.
// The reply body is held up to `max_reply_body` bytes, with spare room
// when `reply_spare` (see loopback_http::Request).
Result<loopback_http::Reply> send(const RequestPlan& plan, const ContentSource& content,
                                  const loopback_http::Timeouts& timeouts = {},
                                  std::size_t max_reply_body = loopback_http::DEFAULT_MAX_REPLY_BODY,
                                  bool reply_spare = false);

}  // namespace ledrix::cli_client
