// The client's time limits, shortened so that each case takes a fraction of
// a second. Each limit is a deadline for its phase: a peer that sends a byte
// now and then still runs out of time.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ledrix_lib/loopback_http.hpp"
#include "loopback.hpp"
#include "mock_server.hpp"

namespace ledrix::test {
namespace {

using namespace std::chrono_literals;
using loopback_http::Reply;

const loopback_http::Timeouts SHORT{200ms, 300ms, 300ms, {}};

Result<Reply> ping(std::uint16_t port) {
  loopback_http::Request request;
  request.target = "/v1/ping";
  request.authorization = "Bearer t";
  return loopback_http::exchange(port, request, SHORT);
}

std::vector<Step> drip(std::string text, std::chrono::milliseconds gap) {
  std::vector<Step> steps;
  for (char c : text) steps.push_back({std::string(1, c), gap});
  return steps;
}

TEST(Timeouts, ReplyHeadMustArriveWithinItsDeadline) {
  MockServer server;
  server.script({Step::wait(1s)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ping(server.port()).failed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  // A head that trickles in slower than the deadline fails too.
  server.script(drip("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 40ms));
  EXPECT_TRUE(ping(server.port()).failed());
}

TEST(Timeouts, SlowBodyIsCutOffAfterTheHead) {
  MockServer server;
  std::vector<Step> steps = {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")};
  for (Step s : drip("01234567890123456789", 40ms)) steps.push_back(s);
  server.script(steps);
  const auto reply = ping(server.port());
  ASSERT_FALSE(reply.failed());
  EXPECT_EQ(std::get<Reply>(reply).status, 200U);
  EXPECT_FALSE(std::get<Reply>(reply).body_complete);

  // A fresh peer: the first one is still busy dripping its body.
  MockServer prompt;
  prompt.script({Step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"), Step::wait(100ms), Step::send("pong")});
  const auto in_time = ping(prompt.port());
  ASSERT_FALSE(in_time.failed());
  EXPECT_TRUE(std::get<Reply>(in_time).body_complete);
  EXPECT_EQ(std::get<Reply>(in_time).body, "pong");
}

TEST(Timeouts, BodyDeadlineHoldsAgainstAFastSender) {
  // More bytes are always waiting than the command reads, so no read ever
  // has to wait: the deadline must still end the body.
  MockServer server;
  // Tiny chunks cost the reader far more than the sender.
  std::string chunks;
  for (int i = 0; i < (1 << 18); ++i) chunks += "1\r\nx\r\n";
  server.script({Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), Step::flood(chunks, 1L << 30)});
  loopback_http::Request request;
  request.target = "/v1/ping";
  request.authorization = "Bearer t";
  request.max_reply_body = std::size_t{8} << 30;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = loopback_http::exchange(server.port(), request, {200ms, 300ms, 100ms, {}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(reply.failed());
  EXPECT_FALSE(std::get<Reply>(reply).body_complete);
  EXPECT_FALSE(std::get<Reply>(reply).body_too_large);
}

TEST(Timeouts, BodyStopsAtItsLimit) {
  MockServer server;
  server.script({Step::send("HTTP/1.1 200 OK\r\n\r\n"), Step::flood(std::string(1 << 16, 'x'), 1L << 30)});
  loopback_http::Request request;
  request.target = "/v1/ping";
  request.authorization = "Bearer t";
  request.max_reply_body = 1 << 20;
  const auto reply = loopback_http::exchange(server.port(), request, {1s, 2s, 10s, {}});
  ASSERT_FALSE(reply.failed());
  EXPECT_TRUE(std::get<Reply>(reply).body_too_large);
  EXPECT_FALSE(std::get<Reply>(reply).body_complete);
  EXPECT_EQ(std::get<Reply>(reply).body, std::string(1 << 20, 'x'));
}

TEST(Timeouts, ConnectGivesUpWhenTheListenerNeverAnswers) {
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it hangs until the deadline.
  LoopbackListener listener(0);
  ASSERT_TRUE(listener.listening());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(connect_loopback(listener.port(), SOCK_NONBLOCK));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ping(listener.port()).failed());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1500ms);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace ledrix::test
