/*
 * Runs the built command as a child process and compares its exit code, both output streams and
 * the exact bytes it sends. A typical test writes a discovery file naming the mock server's port,
 * queues a reply, runs the command, then reads back the requests the server recorded. GoogleTest
 * builds a new fixture for each test, so the temporary home and the server start fresh, while
 * requests and connections add up within one test. Exit code 2 stands for refused arguments or
 * input, 3 for an app that could not be reached or a reply cut short, and 1 for an error status or
 * a failed write to standard output.
 */
#include <fcntl.h>
#include <unistd.h>

#include "command_fixture.hpp"
#include "ledrix_lib/ledrix.hpp"

namespace ledrix::test {
namespace {

using namespace std::chrono_literals;

std::string host(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Usage goes to standard output with code 0 when asked for, and to standard error with code 2 when
// the command line is at fault. No discovery file is written here, so none of these runs may
// depend on one.
TEST_F(CommandTest, HelpVersionAndUsageStreams) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string usage(USAGE_TEXT);
  // A leading option wins over a subcommand after it, as in "-V ping". "--json" alone counts as no
  // subcommand, and "write" is refused although an endpoint has that name.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "ledrix 0.2.0\n", ""},
      {{"-V", "ping"}, 0, "ledrix 0.2.0\n", ""},
      {{"--help", "ping"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{}, 2, "", usage},
      {{"--json"}, 2, "", usage},
      {{"write"}, 2, "", usage},
      {{home.path().string()}, 2, "", usage},
  };
  for (const auto& c : cases) {
    const auto r = ledrix(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CommandTest, GetSendsExactRequestAndRelaysBody) {
  write_discovery_for(server.port());
  server.reply(200, R"({"content":"x","live":false})");
  // "--json" is accepted both before and after the positional arguments and leaves no trace in the
  // request.
  const auto r = ledrix({"read", "--json", "abc", "Daily/my note.md", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"content\":\"x\",\"live\":false}\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(server.requests().size(), 1U);
  // Comparing the whole request makes an extra, missing or reordered header fail the test. In the
  // query a slash becomes %2F and a space becomes a plus sign.
  EXPECT_EQ(server.requests()[0], "GET /v1/read?vault=abc&path=Daily%2Fmy+note.md HTTP/1.1\r\n" + host(server.port()) +
                                      "Accept: */*\r\nAuthorization: Bearer tok\r\n\r\n");
}

TEST_F(CommandTest, WriteSendsStdinAsJsonBody) {
  write_discovery_for(server.port());
  server.reply(200, R"({"ok":true})");
  const std::string input = "# T\xC3\xA9tle\r\n\tline \"q\" \\\n";
  const auto r = ledrix({"update", "v1", "notes/a.md", "--force"}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  // The two bytes of the accented letter pass through unescaped, while the carriage return,
  // newline, tab, quotes and backslash are escaped. Members come in alphabetical order, and the
  // length below counts bytes, not characters.
  const std::string body =
      "{\"content\":\"# T\xC3\xA9tle\\r\\n\\tline \\\"q\\\" \\\\\\n\",\"force\":true,\"op\":\"update\","
      "\"path\":\"notes/a.md\",\"vault\":\"v1\"}";
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0], "POST /v1/write HTTP/1.1\r\n" + host(server.port()) +
                                      "Accept: */*\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Empty standard input is valid content and is sent as an empty string. With no vault or path to
// name, both members are sent as null instead of being left out, and an empty reply still prints a
// newline.
TEST_F(CommandTest, EditActiveAndEmptyInput) {
  write_discovery_for(server.port());
  server.reply(200, "");
  const auto r = ledrix({"edit-active"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\n");
  ASSERT_EQ(server.requests().size(), 1U);
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
            R"({"content":"","force":false,"op":"edit-active","path":null,"vault":null})");
}

TEST_F(CommandTest, ReplyStatusesAndBodies) {
  write_discovery_for(server.port());
  struct Case {
    std::vector<Step> script;
    int code;
    std::string out, err;
  };
  const std::string cut_off = "ledrix: the reply from Ledrix was cut off before its end\n";
  // A successful body gets one newline added even if it already ends in one, so "line\n" prints as
  // "line\n\n". An error body is trimmed at both ends, including the no-break space (C2 A0), but
  // keeps its inner newline. A bad byte in a reply becomes U+FFFD and is no failure. A truncated
  // body turns a 200 into code 3, whereas a 500 keeps its status and shows the partial text.
  const std::vector<Case> cases = {
      {{Step::send(http_reply(200, "line\n"))}, 0, "line\n\n", ""},
      {{Step::send(http_reply(204, ""))}, 0, "\n", ""},
      {{Step::send(http_reply(404, ""))}, 1, "", "ledrix: 404 \u2014 \n"},
      {{Step::send(http_reply(409, "\n\n  note is dirty\nreally \xC2\xA0\n\n"))},
       1,
       "",
       "ledrix: 409 \u2014 note is dirty\nreally\n"},
      {{Step::send(http_reply(302, "moved", "Location: http://127.0.0.1:1/v1/ping\r\n"))},
       1,
       "",
       "ledrix: 302 \u2014 moved\n"},
      {{Step::send(http_reply(304, ""))}, 1, "", "ledrix: 304 \u2014 \n"},
      {{Step::send(http_reply(200, "bad \xFF byte"))}, 0, "bad \xEF\xBF\xBD byte\n", ""},
      {{Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")}, 3, "", cut_off},
      {{Step::send("HTTP/1.1 500 OK\r\nContent-Length: 100\r\n\r\npartial")}, 1, "", "ledrix: 500 \u2014 partial\n"},
      {{Step::send("HTTP/1.1 200 OK\r\n\r\nread to the end")}, 0, "read to the end\n", ""},
      {{Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}, 0, "hello\n", ""},
      {{Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")}, 3, "", cut_off},
      {{Step::send("garbage\r\n\r\n")}, 3, "", UNREACHABLE},
      {{}, 3, "", UNREACHABLE},
  };
  for (const auto& c : cases) {
    server.script(c.script);
    const auto r = ledrix({"ping"});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Redirects are never followed.
  EXPECT_EQ(server.connections(), static_cast<int>(cases.size()));
}

// The first two runs have no discovery file, so getting the usage message instead of the
// not-running one shows that arguments are checked first.
TEST_F(CommandTest, UsageErrorsComeBeforeDiscovery) {
  const auto r = ledrix({"notes"}, "unread");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ledrix: usage: notes <vault>\n");
  const auto s = ledrix({"search", "--json"});
  EXPECT_EQ(s.err, "ledrix: usage: search <query> [--vault v] [--case-sensitive] [--whole-word] [--regex]\n");

  // A refused flag on a write: its own message, and the content is not read,
  // even with a peer waiting.
  write_discovery_for(server.port());
  // The child inherits the descriptor and shares its file offset, which is how the parent can tell
  // afterwards how many bytes were consumed.
  const auto [w, read] = ledrix_reading_file({"create", "v", "p", "--regex"}, "content");
  EXPECT_EQ(w.exit_code, 2);
  EXPECT_EQ(w.err, "ledrix: usage: create takes no such flags\n");
  EXPECT_EQ(read, 0);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CommandTest, UntrustedDiscoveryFileMeansNotRunning) {
  const auto missing = ledrix({"ping"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err, UNREACHABLE);

  // The file names a live server, so the mode set next is the only reason left for refusing it.
  write_discovery_for(server.port());
  ::chmod(discovery_path().c_str(), 0644);
  EXPECT_EQ(ledrix({"ping"}).err, UNREACHABLE);

  // The mode goes back to 0600 after the move, so that the symbolic link at the expected path is
  // the only thing left to refuse.
  const auto real = home.path() / "elsewhere.json";
  std::filesystem::rename(discovery_path(), real);
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_symlink(real, discovery_path());
  EXPECT_EQ(ledrix({"ping"}).err, UNREACHABLE);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CommandTest, NoHomeDirectoryAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user id without an account";
  // Built by hand because in_home would set HOME. With both variables unset and no account entry
  // for the user id, there is nothing left to derive a config directory from.
  RunOptions options;
  options.args = {"update", "v", "p"};
  options.env = {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  options.uid = 54321;  // no account database entry
  options.cwd = "/";
  TempDir bin;
  const auto r = run_program(copy_for_any_user(LEDRIX_BINARY, bin.path()), options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ledrix: could not resolve the OS config dir\n");
}

// Only a link in place of the file itself is refused; a linked parent directory is fine. The link
// has to exist before write_discovery runs, which would otherwise create a real .config directory
// in its place.
TEST_F(CommandTest, ConfigDirectoryLinkedHigherUpIsAccepted) {
  TempDir real;
  std::filesystem::create_directories(real.path() / build::APP_IDENTIFIER);
  std::filesystem::create_directory_symlink(real.path(), home.path() / ".config");
  write_discovery_for(server.port());
  server.reply(200, "\"pong\"");
  EXPECT_EQ(ledrix({"ping"}).out, "\"pong\"\n");
}

TEST_F(CommandTest, WriteWithoutDiscoveryLeavesStdinUnread) {
  const auto [r, read] = ledrix_reading_file({"create", "v", "p"}, "content");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, UNREACHABLE);
  EXPECT_EQ(read, 0);
}

// Unlike the run without a discovery file, a well-formed record lets the command read its whole
// input before it finds that nobody answers.
TEST_F(CommandTest, StalePortReadsStdinThenFails) {
  std::uint16_t stale;
  {
    // Leaving this scope destroys the server, which leaves a port number that was valid a moment
    // ago.
    MockServer gone;
    stale = gone.port();
  }
  write_discovery_for(stale);
  const auto [r, read] = ledrix_reading_file({"append", "v", "p"}, std::string(200000, 'x'));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, UNREACHABLE);
  EXPECT_EQ(read, 200000);
}

TEST_F(CommandTest, PortTakenByAnotherUserGetsNothing) {
  // The app was killed and left its file; another user listens on its port
  // and would take the token and the note text, and answer for the app.
  if (const std::string why = ForeignListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  ForeignListener foreign;
  // Stops here on port 0, since the runs below could then fail for the wrong reason and still
  // match.
  ASSERT_NE(foreign.port(), 0);
  write_discovery_for(foreign.port(), "secret");
  // The first command would give away the token alone, the second the note text as well.
  for (const auto& args : std::vector<std::vector<std::string>>{{"ping"}, {"append", "v", "p"}}) {
    const auto r = ledrix(args, "the note's text");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, UNREACHABLE);
  }
  EXPECT_EQ(foreign.reports(), "");
}

TEST_F(CommandTest, TokenThatIsNoHeaderValueSendsNothing) {
  // The doubled backslashes put JSON escapes into the file, so the record still parses and the
  // token decodes to one holding a newline, carriage return, NUL or DEL.
  for (std::string token : {"a\\nInjected: yes", "a\\rb", "a\\u0000b", "a\\u007fb"}) {
    write_discovery_for(server.port(), token);
    const auto r = ledrix({"ping"});
    EXPECT_EQ(r.exit_code, 3) << token;
    EXPECT_EQ(r.err, UNREACHABLE);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CommandTest, ProxyVariablesAreIgnored) {
  write_discovery_for(server.port());
  server.reply(200, "\"pong\"");
  // A client that honoured these variables would connect to port 9 and never get the queued reply.
  const auto r = ledrix({"ping"}, std::nullopt,
                        {{"HTTP_PROXY", "http://127.0.0.1:9"},
                         {"http_proxy", "http://127.0.0.1:9"},
                         {"ALL_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", ""}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\"pong\"\n");
}

TEST_F(CommandTest, RefusesTextThatIsNotUtf8) {
  write_discovery_for(server.port());
  // Arguments are counted from 1 after the program name, so the bad path is number 3. Unlike bad
  // bytes in a reply, these are refused, not replaced.
  const auto arg = ledrix({"read", "v", "bad\xFFname"});
  EXPECT_EQ(arg.exit_code, 2);
  EXPECT_EQ(arg.err, "ledrix: argument 3 is not valid UTF-8\n");
  const auto input = ledrix({"update", "v", "p"}, "bad \xC3 input");
  EXPECT_EQ(input.exit_code, 2);
  EXPECT_EQ(input.err, "ledrix: standard input is not valid UTF-8 text; note content must be UTF-8\n");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(CommandTest, ClosedStdoutIsAFailureNotACrash) {
  RunOptions options;
  options.args = {"--help"};
  options.close_stdout_early = true;
  const auto r = run_program(LEDRIX_BINARY, options);
  // Signal 0 shows that the broken pipe came back as a write error instead of killing the process.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ledrix: could not write to standard output: Broken pipe (os error 32)\n");
}

}  // namespace
// The writes with endpoints of their own: the bytes of each request, the
// note text of standard input only where the subcommand takes one, and an
// app that does not know the endpoint answers 404 like any error status.
TEST_F(CommandTest, EditsAndGraphWritesSendTheirOwnBodies) {
  write_discovery_for(server.port());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string target;
    std::string body;
  };
  // Member order differs by endpoint: only the append body is alphabetical. "force" is sent as
  // false when not given, while "ifRevision" is left out. The input given to "replace" must not
  // show up in its body.
  const std::vector<Case> cases = {
      {{"patch", "v", "a.md", "## H", "--prepend", "--if-revision", "r1"},
       "- x\n",
       "/v1/patch",
       R"({"content":"- x\n","vault":"v","path":"a.md","heading":"## H","force":false,"position":"prepend",)"
       R"("ifRevision":"r1"})"},
      {{"replace", "v", "a.md", "a \"b\"", "c", "--all"},
       "stdin is not read",
       "/v1/replace",
       R"({"vault":"v","path":"a.md","old":"a \"b\"","new":"c","force":false,"all":true})"},
      {{"move", "v", "a.md", "b/a.md"}, "", "/v1/move", R"({"vault":"v","from":"a.md","to":"b/a.md","force":false})"},
      {{"delete", "v", "a.md", "--force"}, "", "/v1/delete", R"({"vault":"v","path":"a.md","force":true})"},
      {{"append", "v", "a.md", "--if-revision", "r2"},
       "t",
       "/v1/write",
       R"({"content":"t","force":false,"ifRevision":"r2","op":"append","path":"a.md","vault":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    server.reply(200, R"({"ok":true})");
    const auto r = ledrix(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    // Must stop the test on failure, because calling back() on an empty list is undefined. The
    // list grows with each case, so the last entry belongs to the current one.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), "POST " + c.target + " HTTP/1.1\r\n" + host(server.port()) +
                                            "Accept: */*\r\nAuthorization: Bearer tok\r\nContent-Type: "
                                            "application/json\r\nContent-Length: " +
                                            std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
  }
  server.reply(404, R"({"error":"unknown endpoint"})");
  const auto old_app = ledrix({"section", "v", "a.md", "H"});
  EXPECT_EQ(old_app.exit_code, 1);
  EXPECT_EQ(old_app.err, "ledrix: 404 \u2014 {\"error\":\"unknown endpoint\"}\n");
  EXPECT_EQ(server.requests().back(), "GET /v1/section?vault=v&path=a.md&heading=H HTTP/1.1\r\n" + host(server.port()) +
                                          "Accept: */*\r\nAuthorization: Bearer tok\r\n\r\n");
  // A usage fault is found before anything is sent.
  const std::size_t sent = server.requests().size();
  const auto bad = ledrix({"search", "q", "--limit", "0"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "ledrix: usage: --limit takes a whole number from 1 to 10000\n");
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace ledrix::test
