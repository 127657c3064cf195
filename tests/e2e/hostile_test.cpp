// The command against replies no sound server sends and against careless
// callers: every run ends with one of the command's exit codes and its
// messages, never with a signal.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "command_fixture.hpp"

namespace ledrix::test {
namespace {

using namespace std::chrono_literals;

const std::string CUT_OFF = "ledrix: the reply from Ledrix was cut off before its end\n";

std::string head(const std::string& status_line, const std::string& fields = "") {
  return "HTTP/1.1 " + status_line + "\r\n" + fields + "\r\n";
}

TEST_F(CommandTest, HostileRepliesEndWithAnExitCode) {
  write_discovery_for(server.port());
  struct Case {
    const char* name;
    std::string reply;
    int code;
    std::string out, err;
  };
  const std::string huge_length = "Content-Length: 30000000000\r\n";
  const std::vector<Case> cases = {
      {"huge length on a 2xx", head("200 OK", huge_length) + "partial", 3, "", CUT_OFF},
      {"huge length on a 404", head("404 X", huge_length) + "partial", 1, "", "ledrix: 404 \u2014 partial\n"},
      {"huge chunk", head("200 OK", "Transfer-Encoding: chunked\r\n") + "FFFFFFFFFF\r\npartial", 3, "", CUT_OFF},
      {"64 KiB field", head("200 OK", "X-Big: " + std::string(65536, 'a') + "\r\nContent-Length: 4\r\n") + "pong", 0,
       "pong\n", ""},
      {"64 KiB field name", head("200 OK", std::string(65536, 'n') + ": v\r\nContent-Length: 4\r\n") + "pong", 0,
       "pong\n", ""},
      {"head over the limit", head("200 OK", "X-Big: " + std::string(2 << 20, 'a') + "\r\n") + "pong", 3, "",
       UNREACHABLE},
      {"interim replies first",
       head("100 Continue") + head("102 Processing") + head("103 Early Hints", "Link: </style.css>; rel=preload\r\n") +
           http_reply(200, "pong"),
       0, "pong\n", ""},
      {"interim reply before a refusal", head("100 Continue") + http_reply(404, "gone"), 1, "",
       "ledrix: 404 \u2014 gone\n"},
      {"switching protocols", head("101 Switching Protocols", "Upgrade: x\r\n") + "pong", 3, "", UNREACHABLE},
      {"only an interim reply", head("100 Continue"), 3, "", UNREACHABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script({Step::send(c.reply)});
    const auto r = ledrix({"ping"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // The same after a write, whose request has a body of its own.
  server.script({Step::send(head("404 X", huge_length) + "partial")});
  const auto w = ledrix({"update", "v", "p"}, "content");
  EXPECT_EQ(w.exit_code, 1);
  EXPECT_EQ(w.err, "ledrix: 404 \u2014 partial\n");
}

TEST_F(CommandTest, TokenTooLongForAHeaderFieldSendsNothing) {
  write_discovery_for(server.port(), std::string(70000, 't'));
  const auto r = ledrix({"ping"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, UNREACHABLE);
  EXPECT_EQ(server.connections(), 0);
}

// Some harnesses hand the command pipes that are set non-blocking; reading
// and writing must wait as they would on blocking ones.
TEST_F(CommandTest, NonBlockingStandardStreams) {
  write_discovery_for(server.port());
  const std::string large(1 << 20, 'x');
  server.reply(200, large);
  RunOptions out = in_home({"ping"});
  out.nonblocking_stdio = true;
  const auto printed = run_program(LEDRIX_BINARY, out);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_EQ(printed.out.size(), large.size() + 1);

  server.reply(200, "{}");
  RunOptions in = out;
  in.args = {"append", "v", "p"};
  in.stdin_text = "late content";
  in.stdin_delay = 300ms;
  const auto written = run_program(LEDRIX_BINARY, in);
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(written.exit_code, 0);
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_NE(server.requests()[1].find(R"({"content":"late content",)"), std::string::npos);
}

// A write whose standard input is a terminal says where the content comes
// from, then reads it as usual.
TEST_F(CommandTest, WriteFromATerminalSaysWhatItReads) {
  write_discovery_for(server.port());
  server.reply(200, "{}");
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  // One line, then the end-of-file character at the start of the next.
  const std::string typed = "typed\n\x04";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  RunOptions options = in_home({"create", "v", "p"});
  options.stdin_fd = terminal;
  const auto r = run_program(LEDRIX_BINARY, options);
  ::close(terminal);
  ::close(master);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "ledrix: reading the note content from standard input until end of file (Ctrl-D)\n");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_NE(server.requests()[0].find(R"({"content":"typed\n",)"), std::string::npos);
}

}  // namespace
}  // namespace ledrix::test
