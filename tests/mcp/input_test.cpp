// Reading ledrix-mcp's standard input: messages split into lines, lines
// over the limit skipped without being held, and the id of a skipped
// request found while it streams past.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ledrix_mcp/id_scan.hpp"
#include "ledrix_mcp/line_reader.hpp"
#include "ledrix_mcp/server.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::mcp;

// The line reader over a pipe fed by a writer thread; the bytes of skipped
// lines go to `skipped`.
std::vector<std::pair<LineReader::Kind, std::string>> read_lines(const std::function<void(int)>& write,
                                                                 std::size_t limit,
                                                                 LineReader::SkippedSink skipped = {}) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds only a limited amount, so writing large input from the reading thread would block
  // for good. Closing the write end afterwards is what lets the reader see the end.
  std::thread writer([&] {
    write(fds[1]);
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit, std::move(skipped));
  std::vector<std::pair<LineReader::Kind, std::string>> out;
  for (;;) {
    const auto next = reader.next();
    // A failed read also ends the loop, so it shows up in the tests as missing lines. Each line is
    // copied out before the next call to the reader.
    if (next.kind == LineReader::Kind::End || next.kind == LineReader::Kind::Failed) break;
    out.emplace_back(next.kind, std::string(next.line));
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

void write_all(int fd, std::string_view s) {
  // A write to a pipe may take only part of the bytes, so the rest is sent again from where it
  // stopped. An error ends the writing quietly.
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(LineReaderTest, SplitsLinesAndSkipsTheTooLong) {
  using K = LineReader::Kind;
  std::string skipped;
  const auto lines = read_lines(
      [](int fd) {
        // An empty line is still a line, and only the newline is removed: the carriage return
        // stays in "bb\r".
        write_all(fd, "a\n\nbb\r\n");
        write_all(fd, std::string(25, 'x') + "\n");  // over the limit of 10
        write_all(fd, "0123456789\n");               // exactly the limit
        write_all(fd, std::string(11, 'y'));
        // With the 11 bytes before it this is one line of 200011, reported once however many reads
        // it takes. "last" has no newline and is delivered when the input ends.
        write_all(fd, std::string(200000, 'y') + "\nlast");
      },
      10, [&](std::string_view piece) { skipped += piece; });
  const std::vector<std::pair<K, std::string>> expected = {{K::Line, "a"},   {K::Line, ""},           {K::Line, "bb\r"},
                                                           {K::TooLong, ""}, {K::Line, "0123456789"}, {K::TooLong, ""},
                                                           {K::Line, "last"}};
  EXPECT_EQ(lines, expected);
  // The sink gets a skipped line from its first byte, including what was read before the limit was
  // passed, but not its newline.
  EXPECT_EQ(skipped, std::string(25, 'x') + std::string(200011, 'y'));
}

TEST(LineReaderTest, A300MegabyteLineIsRefusedByItsIdWithoutHoldingIt) {
  using K = LineReader::Kind;
  RequestIdScanner scanner;
  // The id comes last, after the huge arguments, as some clients write it.
  const auto lines = read_lines(
      [](int fd) {
        write_all(fd, R"({"method":"tools/call","params":{"name":"create_note","arguments":{"content":")");
        const std::string block(1 << 20, 'z');
        for (int i = 0; i < 300; ++i) write_all(fd, block);
        // The short line after it shows that the reader finds its place again once the long one
        // has been skipped.
        write_all(fd, "\"}},\"jsonrpc\":\"2.0\",\"id\":41}\n{\"next\":1}\n");
      },
      DEFAULT_MAX_LINE, [&](std::string_view piece) { scanner.feed(piece); });
  const std::vector<std::pair<K, std::string>> expected = {{K::TooLong, ""}, {K::Line, "{\"next\":1}"}};
  EXPECT_EQ(lines, expected);
  // The scanner saw the line only in pieces, yet the refusal can carry id 41, so the client can
  // match it to its request.
  const json::value refusal = json::parse(Server::oversized_reply(DEFAULT_MAX_LINE, scanner.id()));
  EXPECT_EQ(refusal.at("error").at("code"), INVALID_REQUEST);
  EXPECT_EQ(refusal.at("id"), 41);
}

TEST(RequestIdScannerTest, FindsTheTopLevelIdOfWellFormedText) {
  const std::string long_id(2000, 'i');
  // The first top-level id counts, if it is a string or a whole number; ids inside params or
  // arrays do not. Text that merely stops early keeps the id already seen, as in the first case,
  // while a syntax error after the id discards it. An id of 2000 bytes is given up as null.
  const std::vector<std::pair<std::string, json::value>> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"x")", 5},
      {R"({"method":"x","params":{"id":1,"a":["id",{"id":2}]},"id":"abc"})", "abc"},
      {R"({"id":18446744073709551615})", 18446744073709551615ULL},
      {R"({"id":-3})", -3},
      {R"({"id":"a","id":"b"})", "a"},
      {R"({"idx":1,"i":2})", nullptr},
      {R"({"id":1.5})", nullptr},
      {R"({"id":null})", nullptr},
      {R"({"id":{"id":1}})", nullptr},
      {R"({"id":[1]})", nullptr},
      {R"({"id":")" + long_id + R"("})", nullptr},
      {R"([{"id":1}])", nullptr},
      {R"({"id":1,"x":}})", nullptr},
      {"{\"id\":\"\xFF\"}", nullptr},
      {R"({"x":")", nullptr},
  };
  for (const auto& [text, id] : cases) {
    // Pieces of one and three bytes cut through keys, numbers and strings, so the scanner must
    // carry its state between calls. No text is empty, which would make the step zero and the loop
    // endless.
    for (const std::size_t piece : {text.size(), std::size_t{1}, std::size_t{3}}) {
      RequestIdScanner scanner;
      for (std::size_t i = 0; i < text.size(); i += piece) scanner.feed(std::string_view(text).substr(i, piece));
      EXPECT_EQ(scanner.id(), id) << text.substr(0, 60) << " in pieces of " << piece;
    }
  }
  RequestIdScanner scanner;
  scanner.feed(R"({"id":1,"x":}})");
  // A reset must clear the error as well as the old id, or one bad line would hide the ids of
  // later ones.
  scanner.reset();
  scanner.feed(R"({"id":2})");
  EXPECT_EQ(scanner.id(), 2);
}

}  // namespace
