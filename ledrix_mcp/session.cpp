#include "ledrix_mcp/session.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <system_error>

namespace ledrix::mcp {

Session::Session(const Server& server, Write write, SessionLimits limits)
    : server_(server), write_(std::move(write)), limits_(limits) {
  limits_.workers = std::max<std::size_t>(limits_.workers, 1);
}

Session::~Session() {
  std::vector<std::jthread> helpers;
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& task : running_) task->stop.request_stop();
    waiting_.clear();
    helpers.swap(helpers_);
  }
  work_ready_.notify_all();
  helpers.clear();
}

void Session::wait_for_room() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] {
    return failed_ || (queued_bytes_ < limits_.max_queued_bytes && waiting_.size() < limits_.max_waiting);
  });
}

void Session::take(std::string_view line) {
  wait_for_room();
  Accepted accepted = server_.accept(line);
  if (auto* reply = std::get_if<std::string>(&accepted)) return answer(std::move(*reply));
  if (auto* cancelled = std::get_if<Cancel>(&accepted)) return cancel(cancelled->request_id);
  if (auto* job = std::get_if<Job>(&accepted)) {
    auto task = std::make_shared<Task>();
    task->key = boost::json::serialize(job->id);
    task->job = std::move(*job);
    std::unique_lock lock(mutex_);
    if (failed_) return;
    waiting_.push_back(std::move(task));
    if (!ensure_helper()) {
      // No thread to be had: the request is answered before the next one
      // is read.
      run_next(lock);
      while (can_write()) write_next(lock);
      return;
    }
    lock.unlock();
    work_ready_.notify_one();
  }
}

void Session::answer(std::string line) {
  std::unique_lock lock(mutex_);
  enqueue(std::move(line));
  if (!ensure_helper()) {
    while (can_write()) write_next(lock);
    return;
  }
  lock.unlock();
  work_ready_.notify_one();
}

void Session::enqueue(std::string line) {
  if (failed_) return;
  line += '\n';
  queued_bytes_ += line.size();
  output_.push_back(std::move(line));
}

bool Session::can_write() const { return !writing_ && !output_.empty(); }

bool Session::can_run() const { return !waiting_.empty() && running_.size() < limits_.workers; }

bool Session::ensure_helper() {
  // An idle helper takes a line to write before a task, so one idle helper
  // covers a line and a task; one more is started while the tasks that may
  // start now outnumber the idle helpers. At most one writes and `workers`
  // run tasks: never more than workers + 1 helpers.
  const std::size_t writes = can_write() ? 1 : 0;
  const std::size_t runs = std::min(waiting_.size(), limits_.workers - std::min(running_.size(), limits_.workers));
  if (!closing_ && idle_helpers_ < std::max(writes, runs) && helpers_.size() < limits_.workers + 1) {
    // Counted idle until it takes its first work, so that what comes before
    // it runs does not start more helpers than needed.
    ++idle_helpers_;
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      --idle_helpers_;
    }
  }
  return !helpers_.empty();
}

void Session::cancel(const boost::json::value& id) {
  const std::string key = boost::json::serialize(id);
  const std::lock_guard lock(mutex_);
  const auto waiting = std::ranges::find_if(waiting_, [&](const auto& task) { return task->key == key; });
  if (waiting != waiting_.end()) {
    waiting_.erase(waiting);
    changed_.notify_all();
    return;
  }
  const auto running = std::ranges::find_if(running_, [&](const auto& task) { return task->key == key; });
  if (running != running_.end()) {
    (*running)->cancelled = true;
    (*running)->stop.request_stop();
  }
}

void Session::run_next(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Task> task = std::move(waiting_.front());
  waiting_.pop_front();
  running_.push_back(task);
  changed_.notify_all();
  lock.unlock();
  std::string reply = server_.run(task->job, task->stop.get_token());
  lock.lock();
  std::erase(running_, task);
  // The helper that ran it writes it next, unless another is idle first.
  if (!task->cancelled) enqueue(std::move(reply));
  changed_.notify_all();
}

void Session::write_next(std::unique_lock<std::mutex>& lock) {
  std::string line = std::move(output_.front());
  output_.pop_front();
  writing_ = true;
  lock.unlock();
  const bool written = write_(line);
  lock.lock();
  writing_ = false;
  queued_bytes_ -= line.size();
  if (!written) {
    // Nothing more can reach the client: drop what waits.
    failed_ = true;
    output_.clear();
    queued_bytes_ = 0;
    waiting_.clear();
    for (const auto& task : running_) task->stop.request_stop();
  }
  changed_.notify_all();
}

void Session::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Answers are written out before the session closes; tasks are not
    // started once it does.
    work_ready_.wait(lock, [this] { return can_write() || closing_ || can_run(); });
    if (can_write()) {
      --idle_helpers_;
      write_next(lock);
      ++idle_helpers_;
    } else if (closing_) {
      return;
    } else {
      --idle_helpers_;
      run_next(lock);
      ++idle_helpers_;
    }
  }
}

void Session::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock,
                [this] { return failed_ || (waiting_.empty() && running_.empty() && output_.empty() && !writing_); });
}

bool Session::output_failed() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace ledrix::mcp
