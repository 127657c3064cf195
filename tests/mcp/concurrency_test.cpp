// ledrix-mcp's session: requests to the app run side by side (a bounded
// number at once), cheap requests are answered while slow ones run, a
// cancelled request is stopped (its HTTP exchange closed) and not answered,
// and reading waits while answers are not taken.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "discovery_file.hpp"
#include "ledrix_mcp/session.hpp"
#include "loopback.hpp"
#include "temp_dir.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::mcp;
using ledrix::cli_client::RequestPlan;
using ledrix::loopback_http::Reply;
using namespace std::chrono_literals;

// Holds every request for a vault named "slow" until released or stopped;
// answers the rest at once.
class HeldApp final : public App {
 public:
  AppResult send(const RequestPlan& plan, std::string content) override {
    return send_stoppable(plan, std::move(content), {});
  }
  AppResult send_stoppable(const RequestPlan& plan, std::string, const SendOptions& options) override {
    const std::stop_token stop = options.stop;
    const auto& get = std::get<ledrix::cli_client::GetPlan>(plan);
    if (get.query.empty() || get.query[0].second != "slow") return Reply{200, "[]", true};
    std::unique_lock lock(mutex);
    order.push_back(get.query.size() > 1 ? get.query[1].second : "");
    ++running;
    most = std::max(most, running);
    changed.notify_all();
    changed.wait(lock, stop, [this] { return released; });
    if (stop.stop_requested()) ++stopped;
    --running;
    changed.notify_all();
    return Reply{200, "{\"content\":\"held\"}", true};
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_running(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running >= n; });
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  bool released = false;
  int running = 0;
  int most = 0;
  int stopped = 0;
  std::vector<std::string> order;  // the path of each held request, as it came
};

// The lines written, as they come.
class Output {
 public:
  bool write(std::string_view line) {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    lines_.emplace_back(line.substr(0, line.size() - 1));
    changed_.notify_all();
    return true;
  }
  json::value wait_line(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_.size() > i; });
    return json::parse(lines_[i]);
  }
  std::size_t size() {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::string read_note(std::string_view id, std::string_view vault, std::string_view path = "n.md") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"read_note","arguments":{"vault":")" + std::string(vault) +
         R"(","path":")" + std::string(path) + R"("}}})";
}
std::string ping(std::string_view id) { return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})"; }
std::string cancel(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) + "}}";
}

class Sessions : public ::testing::Test {
 protected:
  HeldApp app;
  Server server{app, {}};
  Output out;
  Session session{server, [this](std::string_view line) { return out.write(line); }};
};

TEST_F(Sessions, APingIsAnsweredWhileASlowCallRuns) {
  session.take(read_note("1", "slow"));
  app.wait_running(1);
  const auto sent = std::chrono::steady_clock::now();
  session.take(ping("2"));
  EXPECT_EQ(out.wait_line(0).at("id"), 2);
  const auto waited = std::chrono::steady_clock::now() - sent;
  std::printf("ping answered in %.3f ms while a call was held\n",
              std::chrono::duration<double, std::milli>(waited).count());
  // A call that needs the app but not the held request goes past it too.
  session.take(read_note("3", "quick"));
  EXPECT_EQ(out.wait_line(1).at("id"), 3);
  app.release();
  EXPECT_EQ(out.wait_line(2).at("id"), 1);
  session.finish();
}

TEST_F(Sessions, EightRunAtOnceAndTheRestWaitInOrder) {
  for (int i = 0; i < 11; ++i) session.take(read_note(std::to_string(i), "slow", std::to_string(i)));
  app.wait_running(8);
  session.take(ping("\"p\""));
  EXPECT_EQ(out.wait_line(0).at("id"), "p");
  app.release();
  session.finish();
  EXPECT_EQ(app.most, 8);
  EXPECT_EQ(out.size(), 12u);
  // The three that waited start only once a worker is free (which of them
  // reaches the app first is up to the workers).
  std::vector<std::string> last(app.order.end() - 3, app.order.end());
  std::ranges::sort(last);
  EXPECT_EQ(last, (std::vector<std::string>{"10", "8", "9"}));
}

TEST(OneWorker, RequestsThatWaitRunInTheOrderTheyCame) {
  HeldApp app;
  const Server server{app, {}};
  Output out;
  Session session(
      server, [&](std::string_view line) { return out.write(line); }, SessionLimits{.workers = 1});
  for (int i = 0; i < 6; ++i) session.take(read_note(std::to_string(i), "slow", std::to_string(i)));
  app.release();
  session.finish();
  EXPECT_EQ(app.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST_F(Sessions, ACancelledCallIsStoppedAndNotAnswered) {
  session.take(read_note("\"a\"", "slow"));
  app.wait_running(1);
  // Seven more fill the workers, so the next one waits.
  for (int i = 0; i < 7; ++i) session.take(read_note(std::to_string(100 + i), "slow"));
  app.wait_running(8);
  session.take(read_note("\"queued\"", "slow"));
  session.take(cancel("\"a\""));
  session.take(cancel("\"queued\""));
  session.take(cancel("\"never sent\""));
  session.take(ping("\"after\""));
  EXPECT_EQ(out.wait_line(0).at("id"), "after");
  app.release();
  session.finish();
  EXPECT_EQ(app.stopped, 1);
  std::vector<json::value> ids;
  for (std::size_t i = 0; i < out.size(); ++i) ids.push_back(out.wait_line(i).at("id"));
  EXPECT_EQ(ids.size(), 8u);  // the ping and the seven calls not cancelled
  EXPECT_EQ(std::count(ids.begin(), ids.end(), json::value("a")), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), json::value("queued")), 0);
}

TEST(SessionOutput, ReadingWaitsWhileAnswersAreNotTaken) {
  HeldApp app;
  const Server server{app, {}};
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int written = 0;
  Session session(
      server,
      [&](std::string_view) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
        ++written;
        return true;
      },
      SessionLimits{.workers = 2, .max_waiting = 16, .max_queued_bytes = 200});
  std::atomic<int> taken = 0;
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      session.take(ping(std::to_string(i)));
      ++taken;
    }
  });
  // Pings are about 40 bytes: the reader stops after a handful, not 50.
  while (taken < 5) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(taken.load(), 10);
  {
    const std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  reader.join();
  session.finish();
  EXPECT_EQ(written, 50);
}

// A cancelled call over HTTP: the app's connection is closed before it
// answers.
TEST(SessionLoopback, CancellingClosesTheExchangeWithTheApp) {
  ledrix::test::TempDir home;
  ledrix::test::ScopedEnv home_env{"HOME", home.path().c_str()};
  ledrix::test::ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};
  ledrix::test::LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  ledrix::test::write_discovery(ledrix::test::discovery_path(home.path()),
                                ledrix::test::discovery_record(listener.port()));

  std::atomic<bool> asked = false;
  std::atomic<bool> closed = false;
  std::thread peer([&] {
    const int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    // Reads the request, then answers nothing and waits for the client to
    // close its end.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      asked = true;
    }
    ::close(fd);
  });

  LoopbackApp app;
  const Server server{app, {}};
  Output out;
  {
    Session session(server, [&](std::string_view line) { return out.write(line); });
    session.take(read_note("42", "v"));
    while (!asked) std::this_thread::yield();
    session.take(cancel("42"));
    session.take(ping("43"));
    session.finish();
  }
  peer.join();
  EXPECT_TRUE(closed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.wait_line(0).at("id"), 43);
}

}  // namespace
