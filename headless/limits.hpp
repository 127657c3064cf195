#pragma once

// The limits of the HTTP side: sizes, times and memory per connection and in
// all.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ledrix::headless {

struct ServerLimits {
  std::size_t max_head_bytes = std::size_t{64} * 1024;
  std::size_t max_body_bytes = std::size_t{256} << 20;
  std::size_t max_connections = 64;
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds body_timeout{120};
  // What request bodies being read and replies not yet sent may hold, all
  // connections together; beyond it a request gets 503.
  std::uint64_t max_memory_bytes = std::uint64_t{1} << 30;
  // The time a new connection has to send its first whole request head
  // (never more than head_timeout).
  std::chrono::milliseconds first_head_timeout{2000};
};

}  // namespace ledrix::headless
