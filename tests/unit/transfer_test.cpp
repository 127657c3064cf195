// The command's large transfers in memory: a write's text escaped as it is
// sent (the same bytes as Boost.JSON's serializer, however the pieces fall),
// and bodies read in place as they grow past each read and each reservation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "files.hpp"
#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/loopback_http.hpp"
#include "ledrix_lib/platform.hpp"
#include "temp_dir.hpp"

namespace ledrix::test {
namespace {

// A text of `size` bytes cycling through `unit`.
std::string cycled(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(unit.substr(0, std::min(unit.size(), size - text.size())));
  return text;
}

TEST(WriteEscaping, SameBytesAsBoostJsonForEveryByteAndEveryPieceSize) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "",
      "plain",
      "\"",
      "\\",
      std::string(1, '\0'),
      every_byte,
      // Escapes at every offset of a word, runs of them, and clean words
      // in between.
      cycled("a\nbc\"def\\ghij\x01klmno\x1fpqrstu\x7fvwxyz0\t\r\b\f", 5000),
      cycled("\n", 100),
      cycled("caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x99\x82 ", 3001),
      cycled("0123456789abcdef", 1000) + "\x02",
      // Every byte escaped, over many runs of sixteen-byte blocks (the
      // length counts them in byte-wide counters that must not overflow).
      cycled("\x01", 4096 * 3 + 5),
      cycled("\"\\\n\x1f\t\x7f", 9001),
  };
  for (const std::string& text : texts) {
    const std::string expected = boost::json::serialize(boost::json::string(text));
    EXPECT_EQ(loopback_http::testing::json_string_length(text), expected.size()) << text.size();
    for (std::size_t piece : {16, 17, 23, 64, 1000, 1 << 20}) {
      EXPECT_EQ(loopback_http::testing::json_string_as_sent(text, piece), expected)
          << "text of " << text.size() << " bytes, pieces of " << piece;
    }
    // Escaped where it lies, behind a head too short for whole blocks and
    // behind longer ones.
    for (std::size_t at : {0, 1, 15, 16, 40}) {
      std::string shared = text;
      shared.resize(at + expected.size());
      json_text::escape_in_place(shared.data(), text.size(), at, expected.size());
      EXPECT_TRUE(shared.substr(at) == expected) << "text of " << text.size() << " bytes after " << at;
    }
  }
}

TEST(BodyInPlace, ALargeBodyOfKnownLengthArrivesWholeHoweverItIsRead) {
  // Past several reads' room and past the size from which pages are faulted
  // in ahead, with an odd length.
  const std::string body = cycled("0123456789abcdefghijklmnopqrstuvwxyz\n", (std::size_t{5} << 20) + 13);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t piece : {std::size_t{7919}, std::size_t{1} << 20, reply.size()}) {
    const auto r = loopback_http::testing::parse_reply(reply, piece, std::size_t{1} << 30);
    ASSERT_FALSE(r.failed());
    const auto& got = std::get<loopback_http::Reply>(r);
    EXPECT_TRUE(got.body_complete) << piece;
    EXPECT_TRUE(got.body == body) << "pieces of " << piece << ": " << got.body.size() << " bytes";
    // With room to spare for an answer built around it: the same bytes.
    const auto spared = loopback_http::testing::parse_reply(reply, piece, std::size_t{1} << 30, true);
    const auto& roomy = std::get<loopback_http::Reply>(spared);
    EXPECT_TRUE(roomy.body_complete && roomy.body == body) << piece;
    EXPECT_GE(roomy.body.capacity(), body.size() + body.size() / 8);
    // Cut one byte short, and one byte over a limit just below the length.
    const auto cut = loopback_http::testing::parse_reply(std::string_view(reply).substr(0, reply.size() - 1), piece,
                                                         std::size_t{1} << 30);
    EXPECT_FALSE(std::get<loopback_http::Reply>(cut).body_complete);
    const auto over = loopback_http::testing::parse_reply(reply, piece, body.size() - 1);
    EXPECT_TRUE(std::get<loopback_http::Reply>(over).body_too_large);
    EXPECT_EQ(std::get<loopback_http::Reply>(over).body.size(), body.size() - 1);
  }
}

TEST(BodyInPlace, StandardInputIsReadWholeFromAFileAndFromAPipe) {
  // Large enough that a second thread faults the file's room in from its end.
  const std::string content = cycled("line of a note \xC3\xA9\n", (std::size_t{20} << 20) + 5);
  TempDir dir;
  const auto path = dir.path() / "note.md";
  write_file(path, content);
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  std::string from_file = "kept:";
  EXPECT_FALSE(platform::read_all(file, from_file).failed());
  ::close(file);
  EXPECT_TRUE(from_file == "kept:" + content) << from_file.size();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)platform::write_all(fds[1], content);
    ::close(fds[1]);
  });
  std::string from_pipe;
  EXPECT_FALSE(platform::read_all(fds[0], from_pipe).failed());
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(from_pipe == content) << from_pipe.size();
}

TEST(BodyInPlace, ARoomReservedForAKnownSizeStillGrowsWhenMoreComes) {
  // A file that grew after its size was taken: the string moves past its
  // reservation while the room is being faulted in from its far end.
  const std::string piece = cycled("0123456789abcdef\n", 1 << 20);
  std::string text;
  text.reserve(std::size_t{17} << 20);
  {
    ReadRoom room(text, std::size_t{256} << 10, true);
    for (std::size_t done = 0; done < (std::size_t{40} << 20);) {
      const std::span<char> at = room.next();
      const std::size_t n = std::min(at.size(), piece.size() - done % piece.size());
      std::memcpy(at.data(), piece.data() + done % piece.size(), n);
      room.keep(at, n);
      done += n;
    }
  }
  ASSERT_EQ(text.size(), std::size_t{40} << 20);
  for (std::size_t at = 0; at < text.size(); at += piece.size()) {
    ASSERT_TRUE(text.compare(at, piece.size(), piece) == 0) << at;
  }
}

}  // namespace
}  // namespace ledrix::test
