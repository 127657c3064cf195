#pragma once

// The memory that request bodies and replies may hold, all connections
// together: taken before the memory is used, given back once it is free.

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

namespace ledrix::headless {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`; false (and nothing taken) when they do not fit.
  bool take(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(std::uint64_t bytes) { used_ -= bytes; }

  std::uint64_t used() const { return used_.load(); }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// A part of a budget, held until it is given back or the charge ends.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  MemoryCharge(MemoryCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryCharge() { release(); }

  // Takes `bytes` more of `budget` (the budget of every earlier part);
  // false, with nothing more taken, when they do not fit.
  bool add(MemoryBudget& budget, std::uint64_t bytes) {
    if (budget_ != nullptr && budget_ != &budget) return false;
    if (!budget.take(bytes)) return false;
    budget_ = &budget;
    bytes_ += bytes;
    return true;
  }

  // Gives back `bytes` of what is held (at most all of it).
  void give(std::uint64_t bytes) {
    bytes = bytes < bytes_ ? bytes : bytes_;
    if (budget_ != nullptr) budget_->give(bytes);
    bytes_ -= bytes;
  }

  // Gives back all that is held.
  void release() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace ledrix::headless
