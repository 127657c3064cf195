#pragma once

// The HTTP/1.1 side: accepts connections on 127.0.0.1, reads requests within
// size and time limits, lets the API answer them and writes the replies.
// Network work runs on the io_context's thread; requests that touch files
// run on a small pool so that a long search never stalls the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "headless/api.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

struct ServerLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = std::size_t{256} << 20;
  std::size_t max_connections = 64;
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds body_timeout{120};
};

class Server {
 public:
  Server(boost::asio::io_context& io, Api& api, ServerLimits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0 for any free port) and listens; gives the port.
  Result<std::uint16_t> listen(std::uint16_t port);
  // Starts accepting connections.
  void start();
  // Stops accepting and waits for the requests that are being answered.
  void stop();

  struct Shared;

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ledrix::headless
