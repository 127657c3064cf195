// The command's large transfers: a write whose content is escaped into the
// socket as it is sent, and a large reply printed with its line feed.

#include <string>

#include "command_fixture.hpp"
#include "ledrix_lib/cli_client.hpp"

namespace ledrix::test {
namespace {

// Content of several escaping pieces, with every kind of byte that JSON
// escapes (or not) falling on and around the pieces' edges.
std::string varied_content() {
  const std::string unit =
      "plain text \"quoted\" back\\slash \t\r\n\x01\x1f\x7f caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x99\x82 ";
  std::string content;
  while (content.size() < (std::size_t{700} << 10)) content += unit;
  return content;
}

TEST_F(CommandTest, LargeWriteSendsTheSameBodyBytes) {
  write_discovery_for(server.port());
  server.reply(200, R"({"ok":true})");
  const std::string content = varied_content();
  const auto r = ledrix({"update", "v1", "notes/a.md"}, content);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string body = cli_client::write_body(cli_client::WritePlan{"v1", "notes/a.md", "update", false}, content);
  ASSERT_EQ(server.requests().size(), 1U);
  const std::string request = server.requests()[0];
  const std::size_t head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(request.compare(head_end + 4, std::string::npos, body) == 0) << "the body differs";
}

TEST_F(CommandTest, LargeReplyIsPrintedWithItsLineFeed) {
  write_discovery_for(server.port());
  std::string reply = "[";
  while (reply.size() < (std::size_t{3} << 20)) reply += R"({"line":1,"content":"x"},)";
  reply += "0]";
  server.reply(200, reply);
  const auto r = ledrix({"search", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == reply + "\n") << "printed " << r.out.size() << " bytes of " << reply.size() + 1;
}

}  // namespace
}  // namespace ledrix::test
