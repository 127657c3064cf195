// Request planning over arbitrary argument lists (NUL-separated, the first
// one the subcommand): always a plan or a "usage: " line, a GET target that
// carries no raw space, control byte or non-ASCII byte, and a write whose
// body (or a post's that carries a note text), with the whole input as
// content escaped as it is sent, is byte for byte the body Boost.JSON
// writes, of the length announced for it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/loopback_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::cli_client;
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  const std::string name = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const PlanResult result = plan_request(name, args);
  if (const auto* u = std::get_if<Usage>(&result)) {
    if (u->message.rfind("usage: ", 0) != 0) std::abort();
    return 0;
  }
  const RequestPlan& plan = std::get<RequestPlan>(result);
  if (const auto* get = std::get_if<GetPlan>(&plan)) {
    for (unsigned char c : get_target(*get)) {
      if (c <= 0x20 || c >= 0x7F) std::abort();
    }
  } else {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const auto* post = std::get_if<PostPlan>(&plan);
    const std::string body = post ? post_body(*post, content) : write_body(std::get<WritePlan>(plan), content);
    if (body.front() != '{' || body.back() != '}') std::abort();
    namespace sent = ledrix::loopback_http::testing;
    const auto request = make_request(plan, "token", content);
    if (post && !post->content) {
      if (request.body != body || request.json_string_at != ledrix::loopback_http::Request::NO_JSON_STRING)
        std::abort();
      return 0;
    }
    const std::size_t at = request.json_string_at;
    if (at > request.body.size()) std::abort();
    const std::string streamed =
        request.body.substr(0, at) + sent::json_string_as_sent(content, 16 + size % 48) + request.body.substr(at);
    if (streamed != body) std::abort();
    if (request.body.size() + sent::json_string_length(content) != body.size()) std::abort();
  }
  return 0;
}
