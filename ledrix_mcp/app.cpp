/*
 * Passes a planned request to cli_client::send and turns a failed send into an Unreachable that
 * carries the error's message.
 */
#include "ledrix_mcp/app.hpp"

namespace ledrix::mcp {

std::string unreachable_sentence() { return std::string(cli_client::NOT_RUNNING_MESSAGE); }

AppResult LoopbackApp::send(const cli_client::RequestPlan& plan, std::string content) {
  return send_stoppable(plan, std::move(content), {});
}

AppResult LoopbackApp::send_stoppable(const cli_client::RequestPlan& plan, std::string content,
                                      const SendOptions& options) {
  // A copy, so that the stop token of one request does not stay behind in timeouts_ for the next.
  loopback_http::Timeouts timeouts = timeouts_;
  timeouts.stop = options.stop;
  auto sent = cli_client::send(
      plan, [&content]() -> Result<std::string> { return std::move(content); }, timeouts, options.max_reply_body,
      options.reply_spare);
  if (sent.failed()) return Unreachable{sent.error().message};
  return std::move(sent.value());
}

}  // namespace ledrix::mcp
