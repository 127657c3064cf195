#include "ledrix_mcp/app.hpp"

namespace ledrix::mcp {

std::string unreachable_sentence() { return std::string(cli_client::NOT_RUNNING_MESSAGE); }

AppResult LoopbackApp::send(const cli_client::RequestPlan& plan, std::string content) {
  auto sent = cli_client::send(
      plan, [&content]() -> Result<std::string> { return std::move(content); }, timeouts_);
  if (sent.failed()) return Unreachable{sent.error().message};
  return std::move(sent.value());
}

}  // namespace ledrix::mcp
