#include "headless/search_scheduler.hpp"

#include <algorithm>
#include <system_error>

namespace ledrix::headless {
namespace {

// The most shared threads: one fewer than the widest search the options
// allow.
constexpr unsigned MAX_THREADS = 63;

}  // namespace

SearchThreads::Job::Job(std::size_t count, unsigned most) : pieces(count), width(std::max(most, 1U)) {
  free_slots.reserve(this->width);
  // Slot 0 is handed out first.
  for (unsigned slot = this->width; slot-- > 0;) free_slots.push_back(slot);
}

SearchThreads& SearchThreads::shared() {
  static SearchThreads threads;
  return threads;
}

SearchThreads::~SearchThreads() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void SearchThreads::grow(unsigned threads) {
  threads = std::min(threads, MAX_THREADS);
  while (threads_.size() < threads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      return;
    }
  }
}

SearchThreads::Taken SearchThreads::take(Job& job) {
  Taken taken{};
  if (!job.again.empty()) {
    taken.piece = job.again.front();
    job.again.pop_front();
  } else {
    taken.piece = job.fresh++;
  }
  taken.slot = job.free_slots.back();
  job.free_slots.pop_back();
  ++job.in_flight;
  return taken;
}

// Runs one turn of `job`, which is takeable, with the lock released meanwhile.
// Once the turn is counted as ended, the job may be gone: the caller does
// not touch it again.
void SearchThreads::take_turn(Job& job, std::unique_lock<std::mutex>& lock) {
  const Taken taken = take(job);
  lock.unlock();
  Turn turn = Turn::stop;
  std::exception_ptr failure;
  try {
    turn = job.run(taken.piece, taken.slot);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  --job.in_flight;
  job.free_slots.push_back(taken.slot);
  if (failure && !job.failure) job.failure = failure;
  if (turn == Turn::stop) job.over = true;
  if (job.over) {
    job.again.clear();
  } else if (turn == Turn::again) {
    job.again.push_back(taken.piece);
  }
  // A caller that waits wants to know of the end, or of a turn it may take.
  if (job.caller_waits && (job.finished() || job.takeable())) job.turn_ended.notify_one();
}

// The next job in the round that has a turn to give, or nothing.
SearchThreads::Job* SearchThreads::next_job() {
  const std::size_t count = jobs_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (cursor_ + k) % count;
    if (jobs_[i]->takeable()) {
      cursor_ = i + 1;
      return jobs_[i];
    }
  }
  return nullptr;
}

void SearchThreads::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Job* job = next_job();
    if (job == nullptr) {
      work_.wait(lock);
    } else {
      take_turn(*job, lock);
    }
  }
}

void SearchThreads::run(Job& job, unsigned threads) {
  if (job.pieces == 0) return;
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  // The calling thread is one of the job's threads: it takes the first turn
  // at once, and a search of one piece needs no other thread.
  if (job.width > 1) {
    grow(std::max(threads, job.width) - 1);
    for (unsigned i = 1; i < job.width; ++i) work_.notify_one();
  }
  while (!job.finished()) {
    if (job.takeable()) {
      take_turn(job, lock);
    } else {
      job.caller_waits = true;
      job.turn_ended.wait(lock);
      job.caller_waits = false;
    }
  }
  const auto at = std::find(jobs_.begin(), jobs_.end(), &job);
  if (static_cast<std::size_t>(at - jobs_.begin()) < cursor_) --cursor_;
  jobs_.erase(at);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace ledrix::headless
