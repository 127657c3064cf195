// The HTTP server of ledrix-headless in-process, on 127.0.0.1, in front of a
// scripted API, played against by raw-socket clients: framing that could
// smuggle a request, limits that chunk extensions and trailers used to
// escape, the drain after a refusal, connection slots held by silent
// clients, slow work beside cheap requests, shutdown, and the memory budget.

#include "headless/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "headless/options.hpp"
#include "raw_client.hpp"

namespace {

using namespace ledrix::headless;
using ledrix::test::raw_exchange;
using ledrix::test::RawClient;
using namespace std::chrono_literals;

constexpr std::string_view AUTH = "Authorization: Bearer tok\r\n";

// A body of `size` bytes "x" in pieces of 64 KiB, holding `size` bytes of the
// budget while it is sent, as a note's text would be held.
class XPieces final : public ReplyPieces {
 public:
  XPieces(std::uint64_t size, MemoryCharge charge) : size_(size), left_(size), charge_(std::move(charge)) {}
  std::uint64_t size() const override { return size_; }
  std::string_view next() override {
    const std::uint64_t n = std::min<std::uint64_t>(left_, piece_.size());
    left_ -= n;
    return {piece_.data(), static_cast<std::size_t>(n)};
  }

 private:
  std::uint64_t size_;
  std::uint64_t left_;
  MemoryCharge charge_;
  std::string piece_ = std::string(std::size_t{64} << 10, 'x');
};

// The scripted API. /v1/ping answers at once; /v1/write (run with the file
// requests) echoes its body; /v1/read?size=N gives N bytes; /v1/notes?size=N
// gives them in pieces, their size charged to the budget first; /v1/search
// blocks until its stop is requested or release() is called ("?deaf" makes
// it ignore the stop).
struct FakeApi {
  Service service() {
    return Service{[](std::string_view, std::string_view authorization) -> std::optional<ApiReply> {
                     if (authorization == "Bearer tok") return std::nullopt;
                     return ApiReply{401, "{\"error\":\"token\"}", {}};
                   },
                   [this](std::string_view, std::string_view target, std::string_view body, std::stop_token stop,
                          MemoryBudget& memory) { return handle(target, body, std::move(stop), memory); }};
  }

  ApiReply handle(std::string_view target, std::string_view body, std::stop_token stop, MemoryBudget& memory) {
    if (target == "/v1/write") return ApiReply{200, std::string(body), {}};
    if (target.starts_with("/v1/read?size=")) {
      return ApiReply{200, std::string(std::stoul(std::string(target.substr(14))), 'x'), {}};
    }
    if (target.starts_with("/v1/notes?size=")) {
      const std::uint64_t size = std::stoull(std::string(target.substr(15)));
      MemoryCharge charge;
      if (!charge.add(memory, size)) return ApiReply{503, "{\"error\":\"budget\"}", {}};
      ApiReply reply;
      reply.pieces = std::make_shared<XPieces>(size, std::move(charge));
      return reply;
    }
    if (target.starts_with("/v1/search")) {
      const bool deaf = target.ends_with("deaf");
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (deaf) {
        changed.wait(lock, [&] { return released; });
      } else {
        changed.wait(lock, stop, [&] { return released; });
      }
      --running;
      if (stop.stop_requested()) ++stopped;
      changed.notify_all();
      return ApiReply{stop.stop_requested() ? 503U : 200U, "{}", {}};
    }
    return ApiReply{200, "\"pong\"", {}};
  }

  // Waits (at most 10 s) until `done` holds; gives whether it does.
  template <class Predicate>
  bool wait_for(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return done(*this); });
  }

  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  int running = 0;
  int stopped = 0;
  bool released = false;
};

// Reads one reply of a connection that stays open: its head and as many
// bytes as its Content-Length says, within `limit` (a large reply through a
// small receive buffer takes many turns of a busy server).
std::string read_reply(RawClient& client, std::string got = {}, std::chrono::milliseconds limit = 60s) {
  std::size_t end = got.find("\r\n\r\n");
  while (end == std::string::npos) {
    const std::string more = client.read(limit, 1);
    if (more.empty()) return got;
    got += more;
    end = got.find("\r\n\r\n");
  }
  const std::size_t length = got.find("Content-Length: ");
  if (length == std::string::npos || length > end) return got;
  const std::size_t total = end + 4 + std::stoul(got.substr(length + 16));
  if (got.size() < total) got += client.read(limit, total - got.size());
  return got;
}

int status_of(std::string_view reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(std::string(reply.substr(9, 3)));
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  static ServerLimits small_limits() {
    ServerLimits limits;
    limits.max_head_bytes = 2048;
    limits.max_body_bytes = 4096;
    limits.max_connections = 8;
    limits.head_timeout = 10s;
    limits.first_head_timeout = 300ms;
    return limits;
  }

  void start(ServerLimits limits = small_limits()) {
    server = std::make_unique<Server>(io, api.service(), limits);
    auto bound = server->listen(0);
    ASSERT_FALSE(bound.failed());
    port = std::get<std::uint16_t>(bound);
    server->start();
    // Keeps the io thread running after the server has stopped, so a later
    // stop posted to it still runs.
    keep_running.emplace(io.get_executor());
    runner = std::thread([this] { io.run(); });
  }

  // Stops the server on its own thread, as a signal handler does.
  bool stop(std::chrono::milliseconds grace) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> stopped = done->get_future();
    boost::asio::post(io, [this, done, grace] { done->set_value(server->stop(grace)); });
    if (stopped.wait_for(grace + 10s) != std::future_status::ready) return false;
    return stopped.get();
  }

  void TearDown() override {
    api.release();
    if (runner.joinable()) {
      stop(10s);
      keep_running.reset();
      io.stop();
      runner.join();
    }
  }

  std::string request(std::string_view head_lines, std::string_view body = "") {
    return std::string(head_lines) + "Host: 127.0.0.1\r\n" + std::string(AUTH) + "\r\n" + std::string(body);
  }
  std::string ping(RawClient& client) {
    client.send(request("GET /v1/ping HTTP/1.1\r\n"));
    return read_reply(client);
  }

  FakeApi api;
  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  std::thread runner;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, RefusesFramingThatCouldSmuggleARequest) {
  start();
  const std::string smuggled = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"unknown coding", "POST /v1/write HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n"},
      {"identity", "POST /v1/write HTTP/1.1\r\nTransfer-Encoding: identity\r\n"},
      {"chunked not last", "POST /v1/write HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n"},
      {"chunked twice", "POST /v1/write HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"two fields", "POST /v1/write HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"two hosts", "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    client.send(request(c.head, "5\r\nhello\r\n0\r\n\r\n" + smuggled));
    const std::string reply = client.read();
    EXPECT_EQ(status_of(reply), 400) << c.name << ": " << reply;
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1U) << c.name << ": " << reply;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  // A plain chunked body is read as one.
  const std::string chunked =
      raw_exchange(port, request("POST /v1/write HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n",
                                 "3;name=value\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(status_of(chunked), 200) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\n\r\nhello")) << chunked;
}

TEST_F(ServerTest, HeadRepliesCarryNoBody) {
  start();
  RawClient client(port);
  client.send(request("HEAD /v1/ping HTTP/1.1\r\n") + request("GET /v1/ping HTTP/1.1\r\nConnection: close\r\n"));
  const std::string replies = client.read();
  const std::size_t second = replies.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << replies;
  const std::string head = replies.substr(0, second);
  EXPECT_EQ(status_of(head), 200);
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(replies.ends_with("\r\n\r\n\"pong\"")) << replies;
  // Refusals to HEAD too.
  const std::string refused = raw_exchange(port, "HEAD /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_TRUE(refused.ends_with("\r\n\r\n")) << refused;
}

TEST_F(ServerTest, ChunkExtensionsAndTrailersCountAgainstTheLimits) {
  start();
  const std::string head = request("POST /v1/write HTTP/1.1\r\nTransfer-Encoding: chunked\r\n");
  std::string many_extensions;
  while (many_extensions.size() < (1 << 20)) many_extensions += "1;e=" + std::string(200, 'a') + "\r\nx\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"extensions on many small chunks", many_extensions},
      {"one endless extension", "1;e=" + std::string(1 << 20, 'a')},
      {"endless trailer", "0\r\nX-Trailer: " + std::string(1 << 20, 'a')},
      {"many trailers",
       [] {
         std::string t = "0\r\n";
         while (t.size() < (1 << 20)) t += "X-T: a\r\n";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    client.send(head);
    for (std::size_t at = 0; at < c.body.size() && client.send(c.body.substr(at, 65536)); at += 65536) {
    }
    const std::string reply = client.read();
    EXPECT_EQ(status_of(reply), 413) << c.name << ": " << reply.substr(0, 200);
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST_F(ServerTest, DrainAfterARefusalEndsOnTimeWhileTheClientKeepsSending) {
  start();
  RawClient client(port);
  client.send("GET /v1/ping HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a'));  // too large a head: 431
  const std::string more(65536, 'b');
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 20s && client.send(more)) {
  }
  // The server reads and drops what comes for a short while, then closes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(ServerTest, SilentConnectionsCannotLockClientsOut) {
  ServerLimits limits = small_limits();
  limits.max_connections = 4;
  limits.first_head_timeout = 5s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(50ms);
  // Each client that comes takes the slot of the oldest silent connection,
  // however often the silent ones come back.
  for (int round = 0; round < 8; ++round) {
    RawClient client(port);
    EXPECT_EQ(status_of(ping(client)), 200) << round;
    silent.front()->read(2s);
    EXPECT_TRUE(silent.front()->closed_by_server()) << round;
    silent.erase(silent.begin());
    silent.push_back(std::make_unique<RawClient>(port));
  }
  silent.clear();
  std::this_thread::sleep_for(100ms);

  // Connections of clients keep their slots: with all four held, a newcomer
  // is turned away.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    EXPECT_EQ(status_of(ping(*clients.back())), 200);
  }
  EXPECT_EQ(status_of(raw_exchange(port, request("GET /v1/ping HTTP/1.1\r\n"))), 503);
}

TEST_F(ServerTest, NewConnectionsHaveAShortDeadlineForTheirFirstHead) {
  start();  // 300 ms for a first head, 10 s between requests
  RawClient silent(port);
  RawClient client(port);
  EXPECT_EQ(status_of(ping(client)), 200);
  silent.read(5s);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(status_of(ping(client)), 200);  // idle as long, but known
}

TEST_F(ServerTest, SlowWorkNeitherStallsOthersNorOutlivesItsClient) {
  // One search more than the sixteen that run at once.
  ServerLimits limits = small_limits();
  limits.max_connections = 24;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> searches;
  for (int i = 0; i < 17; ++i) {
    searches.push_back(std::make_unique<RawClient>(port));
    searches.back()->send(request("GET /v1/search?q=x HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(api.wait_for([](FakeApi& a) { return a.running == 16; }));
  // While searches hold their threads, cheap requests and file requests are
  // answered.
  RawClient other(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_of(ping(other)), 200);
    other.send(request("GET /v1/read?size=10 HTTP/1.1\r\n"));
    EXPECT_EQ(status_of(read_reply(other)), 200);
  }
  EXPECT_EQ(searches[0]->read(0ms), "");
  // Clients that hang up stop their searches, queued ones included.
  searches.clear();
  ASSERT_TRUE(api.wait_for([](FakeApi& a) { return a.running == 0; }));
  EXPECT_GE(api.stopped, 16);
  RawClient client(port);
  client.send(request("GET /v1/search?q=x HTTP/1.1\r\n"));
  ASSERT_TRUE(api.wait_for([](FakeApi& a) { return a.running == 1; }));  // the threads are free again
}

TEST_F(ServerTest, StopAsksWorkToEndAndWaitsOnlyForTheGrace) {
  start();
  RawClient listening(port);
  listening.send(request("GET /v1/search?q=x HTTP/1.1\r\n"));
  RawClient deaf(port);
  deaf.send(request("GET /v1/search?q=deaf HTTP/1.1\r\n"));
  ASSERT_TRUE(api.wait_for([](FakeApi& a) { return a.running == 2; }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop(200ms));  // the deaf one still runs
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(api.wait_for([](FakeApi& a) { return a.stopped == 1 && a.running == 1; }));
  api.release();
  EXPECT_TRUE(stop(10s));
}

TEST_F(ServerTest, MemoryBudgetCoversBodiesAndHeldReplies) {
  ServerLimits limits = small_limits();
  limits.max_body_bytes = std::size_t{64} << 20;
  limits.max_memory_bytes = std::uint64_t{24} << 20;
  start(limits);
  const std::string big = "GET /v1/read?size=" + std::to_string(16 << 20) + " HTTP/1.1\r\n";
  // A client that does not read holds its reply; the next one does not fit.
  RawClient holder(port, 65536);
  holder.send(request(big));
  std::string held = holder.read(10s, 1);  // its reply is on its way, and held
  RawClient second(port);
  second.send(request(big));
  EXPECT_EQ(status_of(read_reply(second)), 503);
  held = read_reply(holder, held);
  EXPECT_EQ(status_of(held), 200);
  EXPECT_TRUE(held.ends_with("\r\n\r\n" + std::string(16 << 20, 'x')));
  // (On a connection of its own: the idle one may have timed out meanwhile.)
  RawClient third(port);
  third.send(request(big));
  EXPECT_EQ(status_of(read_reply(third)), 200);

  // A body that cannot fit is refused before it is sent.
  const std::string length = std::to_string(std::size_t{30} << 20);
  RawClient poster(port);
  poster.send(request("POST /v1/write HTTP/1.1\r\nContent-Length: " + length + "\r\n"));
  EXPECT_EQ(status_of(poster.read()), 503);
  RawClient chunked(port);
  chunked.send(request("POST /v1/write HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "1E00000\r\n"));
  EXPECT_EQ(status_of(chunked.read()), 503);
  // What the refused ones took is back: a small body fits again.
  const std::string small =
      raw_exchange(port, request("POST /v1/write HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n", "{}"));
  EXPECT_EQ(status_of(small), 200) << small;
}

TEST_F(ServerTest, RepliesInPiecesAreFramedLikeWholeOnes) {
  start();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, (std::size_t{1} << 20) + 5}) {
    const std::string target = "/v1/notes?size=" + std::to_string(size);
    const std::string length = "Content-Length: " + std::to_string(size) + "\r\n";
    RawClient client(port);
    client.send(request("GET " + target + " HTTP/1.1\r\n"));
    const std::string got = read_reply(client);
    EXPECT_EQ(status_of(got), 200) << size;
    EXPECT_NE(got.find(length), std::string::npos) << size;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(size, 'x'))) << size;
    // HEAD has the headers of GET; the connection goes on after them.
    client.send(request("HEAD " + target + " HTTP/1.1\r\n") +
                request("GET /v1/ping HTTP/1.1\r\nConnection: close\r\n"));
    const std::string replies = client.read();
    const std::size_t second = replies.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << size;
    EXPECT_NE(replies.substr(0, second).find(length), std::string::npos) << size;
    EXPECT_TRUE(replies.substr(0, second).ends_with("\r\n\r\n")) << size;
    EXPECT_TRUE(replies.ends_with("\r\n\r\n\"pong\"")) << size;
  }
}

TEST_F(ServerTest, RepliesInPiecesHoldTheBudgetUntilSentOrDropped) {
  ServerLimits limits = small_limits();
  limits.max_memory_bytes = std::uint64_t{24} << 20;
  start(limits);
  const std::string big = request("GET /v1/notes?size=" + std::to_string(16 << 20) + " HTTP/1.1\r\n");
  const auto status_now = [&] {
    RawClient client(port);
    client.send(big);
    return status_of(read_reply(client));
  };
  // A reader that is slow holds what its reply holds; the next one does not fit.
  auto holder = std::make_unique<RawClient>(port, 65536);
  holder->send(big);
  std::string first = holder->read(10s, 1);
  EXPECT_EQ(status_of(first), 200);
  EXPECT_EQ(status_now(), 503);
  // Read to its end, the reply gives it back.
  const std::string rest = read_reply(*holder, first);
  EXPECT_TRUE(rest.ends_with("\r\n\r\n" + std::string(16 << 20, 'x')));
  EXPECT_EQ(status_now(), 200);
  // So does a reply whose client hangs up in the middle of it.
  holder = std::make_unique<RawClient>(port, 65536);
  holder->send(big);
  first = holder->read(10s, 1);
  EXPECT_EQ(status_of(first), 200);
  EXPECT_EQ(status_now(), 503);
  holder.reset();
  int status = 0;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       status != 200 && std::chrono::steady_clock::now() < until;) {
    status = status_now();
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerOptions, LimitsOfTheServerAndTheApi) {
  auto o = parse_options({"--vault", "a", "--replace", "--max-note-bytes", "1000", "--search-timeout", "3",
                          "--max-memory-bytes", "65536"});
  ASSERT_FALSE(o.failed());
  const Options& opts = std::get<Options>(o);
  EXPECT_TRUE(opts.replace);
  EXPECT_EQ(opts.max_note_bytes, 1000U);
  EXPECT_EQ(opts.search_timeout, 3s);
  EXPECT_EQ(opts.limits.max_memory_bytes, 65536U);
  const Options defaults = std::get<Options>(parse_options({"--vault", "a"}));
  EXPECT_FALSE(defaults.replace);
  EXPECT_EQ(defaults.max_note_bytes, ApiConfig{}.max_note_bytes);
  EXPECT_EQ(defaults.search_timeout, ApiConfig{}.search_timeout);
  EXPECT_EQ(defaults.limits.max_memory_bytes, ServerLimits{}.max_memory_bytes);
  for (const char* bad : {"--max-note-bytes=0", "--max-note-bytes=x", "--search-timeout=0", "--search-timeout=1.5",
                          "--max-memory-bytes=100", "--max-memory-bytes=-1"}) {
    const std::string text = bad;
    const std::size_t eq = text.find('=');
    const auto parsed = parse_options({"--vault", "a", text.substr(0, eq), text.substr(eq + 1)});
    ASSERT_TRUE(parsed.failed()) << bad;
    EXPECT_EQ(parsed.error().message, "invalid value for " + text.substr(0, eq) + ": " + text.substr(eq + 1));
  }
}

}  // namespace
