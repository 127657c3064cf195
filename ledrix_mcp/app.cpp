#include "ledrix_mcp/app.hpp"

#include "ledrix_lib/mcp/discovery.hpp"

namespace ledrix::mcp {

std::string unreachable_sentence() {
  std::string_view sentence = cli_client::UNREACHABLE_MESSAGE;
  constexpr std::string_view prefix = "ledrix: ";
  if (sentence.starts_with(prefix)) sentence.remove_prefix(prefix.size());
  return std::string(sentence);
}

AppResult LoopbackApp::send(const cli_client::RequestPlan& plan, std::string content) {
  auto path = discovery::cli_json_path_standalone();
  if (auto* e = std::get_if<Error>(&path)) return Unreachable{e->message};
  auto record = discovery::read_trusted_cli_json(std::get<std::filesystem::path>(path));
  if (!record) return Unreachable{unreachable_sentence()};

  auto exchanged = loopback_http::exchange(
      record->port, cli_client::make_request(plan, record->token, std::move(content)), timeouts_);
  if (is_error(exchanged)) return Unreachable{unreachable_sentence()};
  return std::get<loopback_http::Reply>(std::move(exchanged));
}

}  // namespace ledrix::mcp
