// The headless server's connection code against arbitrary bytes: a real
// server on 127.0.0.1 with small limits, over a small temporary vault, gets
// the input on one connection followed by the end of the stream. Whatever
// the bytes, the server answers in HTTP or says nothing, closes the
// connection in bounded time, and still answers a ping afterwards.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless/api.hpp"
#include "headless/server.hpp"
#include "headless/vault.hpp"
#include "tests/raw_client.hpp"

namespace {

using namespace ledrix::headless;

// Ends the run with the reason on standard error, where the fuzzer's log
// keeps it beside the input.
[[noreturn]] void fail(const char* why, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_connection: %s%s%.200s\n", why, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

class Harness {
 public:
  Harness() {
    std::string dir = (std::filesystem::temp_directory_path() / "ledrix-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    std::ofstream(dir_ / "Note.md") << "# Note\n\nSome text.\n";
    auto vault = open_vault(dir_.string());
    if (vault.failed()) std::abort();
    std::vector<Vault> vaults;
    vaults.push_back(std::move(std::get<Vault>(vault)));
    ApiConfig config;
    config.version = "fuzz";
    config.token = "fuzz-token";
    config.search_threads = 1;
    config.max_note_bytes = 1 << 16;
    api_ = std::make_unique<Api>(std::move(vaults), editor_, config);

    ServerLimits limits;
    limits.max_head_bytes = 2048;
    limits.max_body_bytes = 8192;
    limits.max_connections = 8;
    limits.head_timeout = std::chrono::seconds(2);
    limits.body_timeout = std::chrono::seconds(2);
    limits.max_memory_bytes = 1 << 20;
    server_ = std::make_unique<Server>(io_, *api_, limits);
    auto port = server_->listen(0);
    if (port.failed()) std::abort();
    port_ = std::get<std::uint16_t>(port);
    server_->start();
    runner_ = std::thread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        fail("an exception escaped a connection's handler", e.what());
      }
    });
  }

  ~Harness() {
    io_.stop();
    runner_.join();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  EditorState editor_;
  std::unique_ptr<Api> api_;
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  {
    ledrix::test::RawClient client(harness.port());
    if (!client.connected()) fail("cannot connect", std::strerror(errno));
    client.send(std::string_view(reinterpret_cast<const char*>(data), size));
    client.shutdown_write();
    const std::string reply = client.read(std::chrono::seconds(10));
    if (!client.closed_by_server()) fail("the connection was not closed within 10 s");
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) fail("a reply that is not HTTP", reply);
  }
  // On a loaded machine the server may still be ending the connections of
  // earlier inputs and turn a newcomer away (503) while it is at its
  // connection limit; it must answer the ping within five seconds.
  std::string pong;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pong = ledrix::test::raw_exchange(
        harness.port(),
        "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fuzz-token\r\nConnection: close\r\n\r\n");
    if (pong.rfind("HTTP/1.1 200 ", 0) == 0) return 0;
    if (!pong.empty() && pong.rfind("HTTP/1.1 503 ", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("no pong after the input", pong);
}
