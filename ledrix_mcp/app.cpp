#include "ledrix_mcp/app.hpp"

#include "ledrix_mcp/tools.hpp"

namespace ledrix::mcp {

std::string unreachable_sentence() { return std::string(cli_client::NOT_RUNNING_MESSAGE); }

AppResult LoopbackApp::send(const cli_client::RequestPlan& plan, std::string content) {
  // A reply longer than a result line may be could never be passed on; the
  // rest of it is not read.
  auto sent = cli_client::send(
      plan, [&content]() -> Result<std::string> { return std::move(content); }, timeouts_, MAX_RESULT_LINE);
  if (sent.failed()) return Unreachable{sent.error().message};
  return std::move(sent.value());
}

}  // namespace ledrix::mcp
