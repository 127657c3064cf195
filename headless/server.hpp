#pragma once

// The HTTP/1.1 side: accepts connections on 127.0.0.1, reads requests within
// size, time and memory limits, lets the API answer them and writes the
// replies, a reply in pieces one piece at a time as the client takes them. Network work and the cheap endpoints run on
// the io_context's thread; requests that touch files run on a pool of their own, and searches on another, so that
// neither a long search nor a large read stalls a ping.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "headless/api.hpp"
#include "headless/limits.hpp"
#include "headless/memory_budget.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// What the server asks of the agent API. `of` wraps an Api; tests stand in
// their own functions.
struct Service {
  // The reply that refuses a request before its body is read, if any.
  std::function<std::optional<ApiReply>(std::string_view host, std::string_view authorization)> refuse;
  // Answers one request; `stop` is requested when the answer is no longer
  // wanted (the client went away, the server is stopping). What a reply in
  // pieces holds while it is sent is charged to `memory`, the server's budget.
  std::function<ApiReply(std::string_view method, std::string_view target, std::string_view body, std::stop_token stop,
                         MemoryBudget& memory)>
      handle;

  static Service of(Api& api);
};

class Server {
 public:
  Server(boost::asio::io_context& io, Service service, ServerLimits limits);
  Server(boost::asio::io_context& io, Api& api, ServerLimits limits) : Server(io, Service::of(api), limits) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0 for any free port) and listens; gives the port.
  Result<std::uint16_t> listen(std::uint16_t port);
  // Starts accepting connections.
  void start();
  // Stops accepting, asks every request being answered to stop, and waits up
  // to `grace` for them to end. False when some still run after it; they
  // then still use the Api, so the caller may only end the process.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  struct Shared;

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ledrix::headless
