// ledrix-mcp's peak memory when the app sends a reply far larger than one
// answer may be: the reply is held once, never copied into a line.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <string>

#include "discovery_file.hpp"
#include "mock_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace json = boost::json;
using ledrix::test::Step;

// The peak resident size of process `pid` in bytes (VmHWM), or 0.
std::size_t peak_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB: "VmHWM: 2048 kB" yields 2048 * 1024 = 2097152 bytes. The
    // conversion skips the leading blanks and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Memory, AHugeReplyCostsAboutItsOwnSize) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  constexpr std::size_t pieces = 542;
  ledrix::test::TempDir home;
  ledrix::test::MockServer app;
  const std::string head = R"({"content":")";
  const std::string tail = R"(","live":false,"dirty":false})";
  // The declared length must equal what the three steps send. The filler is passed as one MiB and
  // a count, so the test need not build the whole body.
  const std::size_t body = head.size() + pieces * MiB + tail.size();
  app.script({Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body) + "\r\n\r\n" + head),
              Step::flood(std::string(MiB, 'z'), pieces), Step::send(tail)});
  ledrix::test::write_discovery(ledrix::test::discovery_path(home.path()), ledrix::test::discovery_record(app.port()));

  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Built before the fork, because a child forked from a process with threads should not allocate
  // memory before it calls exec.
  const std::string home_var = "HOME=" + home.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    char* const argv[] = {const_cast<char*>(LEDRIX_MCP_BINARY), nullptr};
    // HOME is the whole environment, so the program finds the discovery file written above and not
    // the user's own.
    char* const envp[] = {const_cast<char*>(home_var.c_str()), nullptr};
    ::execve(LEDRIX_MCP_BINARY, argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"vault":"v","path":"big.md"}}})"
      "\n";
  ASSERT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
  std::string answer;
  char buffer[65536];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Read while the program still waits on its open standard input. Once it has exited, its status
  // no longer has this line.
  const std::size_t peak = peak_of(pid);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);

  std::printf("reply %zu MiB, ledrix-mcp peak %zu MiB\n", body / MiB, peak / MiB);
  ASSERT_NE(answer.find('\n'), std::string::npos);
  const json::value v = json::parse(answer.substr(0, answer.find('\n')));
  // The refusal is a tool result marked as an error, and its text points to read_lines instead.
  EXPECT_EQ(v.at("result").at("isError"), true);
  EXPECT_NE(v.at("result").at("content").at(0).at("text").as_string().find("read_lines"), json::string::npos);
  // Zero means the peak could not be read, and would pass the upper bound unnoticed.
  EXPECT_GT(peak, 0u);
  // For 542 MiB the bound is about 542 + 271 + 64 = 877 MiB, while a second full copy would need
  // at least 1084.
  EXPECT_LE(peak, body + body / 2 + 64 * MiB);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
