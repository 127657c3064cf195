#include "headless/search_scheduler.hpp"

#include <algorithm>
#include <system_error>

namespace ledrix::headless {
SearchThreads::Job::Job(std::size_t count, unsigned most) : pieces(count), numbered(count), width(std::max(most, 1U)) {
  free_slots.reserve(this->width);
  helpers.reserve(this->width);  // adding a helper never allocates, so none is left unjoined
  // Slot 0 is handed out first.
  for (unsigned slot = this->width; slot-- > 0;) free_slots.push_back(slot);
}

unsigned SearchThreads::Job::wanted_threads() const {
  const std::size_t work = again.size() + added.size() + (pieces - fresh) + in_flight;
  const std::size_t useful = std::min<std::size_t>(width, work);
  return useful > 1 + tried ? static_cast<unsigned>(useful - 1 - tried) : 0;
}

std::size_t SearchThreads::Job::add(std::size_t count) {
  SearchThreads& owner = *threads;
  unsigned start = 0;
  std::size_t first = 0;
  {
    const std::lock_guard lock(owner.mutex_);
    first = numbered;
    numbered += count;
    for (std::size_t piece = first; piece < numbered; ++piece) added.push_back(piece);
    start = wanted_threads();
    tried += start;
    if (caller_waits) turn_ended.notify_one();
    if (owner.idle_ > 0) owner.work_.notify_all();
  }
  owner.start_helpers(*this, start);
  return first;
}

void SearchThreads::start_helpers(Job& job, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      std::thread helper([this, &job] { help(job); });
      const std::lock_guard lock(mutex_);
      job.helpers.push_back(std::move(helper));
    } catch (const std::system_error&) {
      break;
    }
  }
}

SearchThreads& SearchThreads::shared() {
  static SearchThreads threads;
  return threads;
}

SearchThreads::Taken SearchThreads::take(Job& job) {
  Taken taken{};
  if (!job.again.empty()) {
    taken.piece = job.again.front();
    job.again.pop_front();
  } else if (!job.added.empty()) {
    taken.piece = job.added.front();
    job.added.pop_front();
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
    job.added.clear();
  } else if (turn == Turn::again) {
    job.again.push_back(taken.piece);
  }
  // A caller that waits wants to know of the end, or of a turn it may take;
  // helpers that wait, of the end of their own search or of any turn.
  if (job.finished() || job.takeable()) {
    if (job.caller_waits) job.turn_ended.notify_one();
    if (idle_ > 0) work_.notify_all();
  }
}

// A helper of `own`: takes its turns until it is finished. Turns of other
// searches would keep it, and so `own`'s caller, past that end.
void SearchThreads::help(Job& own) {
  std::unique_lock lock(mutex_);
  while (!own.finished()) {
    if (own.takeable()) {
      take_turn(own, lock);
    } else {
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
  }
}

// The calling thread is one of the job's threads: it takes the first turn at
// once, and a search of one piece needs no other thread until it adds some.
// Its helpers are threads of their own, started for it (so the system places
// them on idle processors) and ended with it.
void SearchThreads::run(Job& job) {
  if (job.pieces == 0) return;
  unsigned start = 0;
  {
    const std::lock_guard lock(mutex_);
    job.threads = this;
    start = job.wanted_threads();
    job.tried += start;
  }
  start_helpers(job, start);
  {
    std::unique_lock lock(mutex_);
    while (!job.finished()) {
      if (job.takeable()) {
        take_turn(job, lock);
      } else {
        job.caller_waits = true;
        job.turn_ended.wait(lock);
        job.caller_waits = false;
      }
    }
  }
  // No turn runs now, so no helper is added any more.
  for (std::thread& helper : job.helpers) helper.join();
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace ledrix::headless
