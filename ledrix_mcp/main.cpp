// ledrix-mcp: the agent access of the ledrix command for clients of the
// Model Context Protocol, over standard input and output.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <variant>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_mcp/id_scan.hpp"
#include "ledrix_mcp/line_reader.hpp"
#include "ledrix_mcp/server.hpp"
#include "ledrix_mcp/session.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: ledrix-mcp [--read-only]\n"
    "\n"
    "An MCP server over standard input and output (JSON-RPC messages, one per\n"
    "line) that gives an MCP client the agent access of the ledrix command to the\n"
    "running Ledrix app: its vaults, notes, search, editor state and writes.\n"
    "\n"
    "  --read-only   offer only the tools that read; refuse the writes\n"
    "  --help        print this text\n"
    "  --version     print the version\n";

int fail(std::string_view message, int code) {
  std::string line = "ledrix-mcp: ";
  line += message;
  line += '\n';
  (void)ledrix::platform::write_all(STDERR_FILENO, line);
  return code;
}

// Writes one message and its line feed in one piece; false when standard
// output is gone (the client has ended).
bool send_line(std::string_view line) { return !ledrix::platform::write_all(STDOUT_FILENO, line).failed(); }

// The options of the command line, or the exit code of a run that ends
// with them (--help, --version, an unknown argument).
std::variant<ledrix::mcp::ServerOptions, int> parse_arguments(int argc, char** argv) {
  ledrix::mcp::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--read-only") {
      options.read_only = true;
    } else if (arg == "--help" || arg == "-h") {
      return ledrix::platform::write_all(STDOUT_FILENO, USAGE).failed() ? 1 : 0;
    } else if (arg == "--version") {
      const std::string text = std::string(ledrix::mcp::SERVER_NAME) + " " + ledrix::build::VERSION + "\n";
      return ledrix::platform::write_all(STDOUT_FILENO, text).failed() ? 1 : 0;
    } else {
      (void)ledrix::platform::write_all(STDERR_FILENO, USAGE);
      return fail("unknown argument: " + std::string(arg), 2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_arguments(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const auto options = std::get<ledrix::mcp::ServerOptions>(parsed);
  // A client that closes its end must not kill the server mid-write; the
  // failed write ends it instead.
  std::signal(SIGPIPE, SIG_IGN);
  // One allocator arena for every thread: a worker's first allocation would
  // otherwise map and trim an arena of its own, a cost as large as the rest
  // of a short call; the threads spend their time waiting on the app, not
  // on the allocator.
  (void)mallopt(M_ARENA_MAX, 1);

  ledrix::mcp::LoopbackApp app;
  const ledrix::mcp::Server server(app, options);
  ledrix::mcp::Session session(server, send_line);
  // A message too long to keep is still scanned for its id, so that the
  // client learns which of its requests was refused.
  ledrix::mcp::RequestIdScanner scanner;
  ledrix::mcp::LineReader reader(STDIN_FILENO, ledrix::mcp::DEFAULT_MAX_LINE,
                                 [&scanner](std::string_view piece) { scanner.feed(piece); });
  for (;;) {
    const auto next = reader.next();
    using Kind = ledrix::mcp::LineReader::Kind;
    if (next.kind == Kind::End) {
      // Requests still running are answered before the end.
      session.finish();
      return session.output_failed() ? fail("standard output is closed", 1) : 0;
    }
    if (next.kind == Kind::Failed) {
      session.finish();
      return fail("could not read standard input: " + ledrix::platform::os_error_text(next.error), 1);
    }
    if (next.kind == Kind::TooLong) {
      fail("skipped a message longer than " + std::to_string(ledrix::mcp::DEFAULT_MAX_LINE) + " bytes", 0);
      session.answer(ledrix::mcp::Server::oversized_reply(ledrix::mcp::DEFAULT_MAX_LINE, scanner.id()));
      scanner.reset();
    } else {
      session.take(next.line);
    }
    if (session.output_failed()) return fail("standard output is closed", 1);
  }
}
