// The MCP message handler over arbitrary input: the bytes up to the first
// NUL are the app's reply body to every request, the rest is split into
// lines that are handled in order. Every reply is exactly one line of valid
// JSON that is a JSON-RPC 2.0 response. The id scanner for messages too long
// to keep reads the same lines in pieces and finds nothing but a valid id.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ledrix_mcp/id_scan.hpp"
#include "ledrix_mcp/server.hpp"

namespace {

class CannedApp final : public ledrix::mcp::App {
 public:
  explicit CannedApp(std::string_view body) : body_(body) {}
  ledrix::mcp::AppResult send(const ledrix::cli_client::RequestPlan& plan, std::string content) override {
    // Build the request and its body as they would go out, so planning and
    // the body writer see the fuzzed arguments too.
    (void)ledrix::loopback_http::testing::body_as_sent(
        ledrix::cli_client::make_request(plan, "token", std::move(content)));
    const unsigned status = body_.empty() ? 503 : (static_cast<unsigned char>(body_[0]) % 2 ? 200 : 409);
    ledrix::loopback_http::Reply reply{status, {}, true};
    // Now and then with the room to spare an exchange gives a body, so that
    // results are built where the body lies as well as in a buffer of their own.
    if (status == 200 && body_.size() > 1 && static_cast<unsigned char>(body_[1]) % 2 == 0) {
      reply.body.reserve(body_.size() + body_.size() / 8 + ledrix::loopback_http::Request::REPLY_SPARE_BYTES);
    }
    reply.body = body_;
    return reply;
  }

 private:
  std::string_view body_;
};

// One line of JSON: an object with an id and either a result or an error.
bool is_one_response(std::string_view reply) {
  if (reply.find('\n') != std::string_view::npos) return false;
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("id")) return false;
  const auto& o = v.as_object();
  return o.contains("result") != o.contains("error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view body;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    body = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  CannedApp app(body);
  for (const bool read_only : {false, true}) {
    ledrix::mcp::Server server(app, {read_only});
    std::string_view rest = input;
    while (!rest.empty()) {
      const auto feed = rest.find('\n');
      const std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
      ledrix::mcp::RequestIdScanner scanner;
      for (std::size_t i = 0; i < line.size(); i += 7) scanner.feed(line.substr(i, 7));
      const boost::json::value id = scanner.id();
      if (!id.is_null() && !id.is_string() && !id.is_int64() && !id.is_uint64()) std::abort();
      const auto reply = server.handle_line(line);
      if (reply && !is_one_response(*reply)) std::abort();
    }
  }
  return 0;
}
