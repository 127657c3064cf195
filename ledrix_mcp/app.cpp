#include "ledrix_mcp/app.hpp"

#include "ledrix_lib/mcp/discovery.hpp"

namespace ledrix::mcp {

loopback_http::Request build_request(const cli_client::RequestPlan& plan, std::string_view content,
                                     std::string_view token) {
  loopback_http::Request request;
  request.authorization = "Bearer ";
  request.authorization += token;
  if (const auto* get = std::get_if<cli_client::GetPlan>(&plan)) {
    request.target = cli_client::get_target(*get);
  } else {
    request.post = true;
    request.target = "/v1/write";
    request.body = cli_client::write_body(std::get<cli_client::WritePlan>(plan), content);
  }
  return request;
}

std::string unreachable_sentence() {
  std::string_view sentence = cli_client::UNREACHABLE_MESSAGE;
  constexpr std::string_view prefix = "ledrix: ";
  if (sentence.starts_with(prefix)) sentence.remove_prefix(prefix.size());
  return std::string(sentence);
}

AppResult LoopbackApp::send(const cli_client::RequestPlan& plan, std::string_view content) {
  auto path = discovery::cli_json_path_standalone();
  if (auto* e = std::get_if<Error>(&path)) return Unreachable{e->message};
  auto record = discovery::read_trusted_cli_json(std::get<std::filesystem::path>(path));
  if (!record) return Unreachable{unreachable_sentence()};

  auto exchanged = loopback_http::exchange(record->port, build_request(plan, content, record->token), timeouts_);
  if (is_error(exchanged)) return Unreachable{unreachable_sentence()};
  return std::get<loopback_http::Reply>(std::move(exchanged));
}

}  // namespace ledrix::mcp
