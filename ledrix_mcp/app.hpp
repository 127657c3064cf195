#pragma once

// The link from the MCP server to the running app: one planned request out,
// the app's reply (or the reason there was none) back.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/loopback_http.hpp"

namespace ledrix::mcp {

// No reply: no discovery file, no home directory, or no answer. `message` is
// the sentence to show, without a program prefix.
struct Unreachable {
  std::string message;
};

using AppResult = std::variant<loopback_http::Reply, Unreachable>;

// How a request may be cut short: stopped once `stop` is requested (its
// connection closed), its reply body held up to `max_reply_body` bytes
// (with room for the answer to be built around it, when `reply_spare`).
struct SendOptions {
  std::stop_token stop;
  std::size_t max_reply_body = loopback_http::DEFAULT_MAX_REPLY_BODY;
  bool reply_spare = false;
};

class App {
 public:
  virtual ~App() = default;
  // Sends the request of `plan`; `content` is the note text of a write.
  virtual AppResult send(const cli_client::RequestPlan& plan, std::string content) = 0;
  // The same within `options`; an app that cannot be stopped or bounded
  // sends as send does.
  virtual AppResult send_stoppable(const cli_client::RequestPlan& plan, std::string content,
                                   const SendOptions& /*options*/) {
    return send(plan, std::move(content));
  }
};

// The app found through the discovery file, as the command finds it
// (cli_client::send): the file is read afresh for every request, since the
// app may have restarted on another port, and the request is the command's
// own.
class LoopbackApp final : public App {
 public:
  explicit LoopbackApp(loopback_http::Timeouts timeouts = {}) : timeouts_(timeouts) {}
  AppResult send(const cli_client::RequestPlan& plan, std::string content) override;
  AppResult send_stoppable(const cli_client::RequestPlan& plan, std::string content,
                           const SendOptions& options) override;

 private:
  loopback_http::Timeouts timeouts_;
};

// The sentence of a send that found no app (cli_client::NOT_RUNNING_MESSAGE).
std::string unreachable_sentence();

}  // namespace ledrix::mcp
