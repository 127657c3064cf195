#include "ledrix_mcp/session.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <system_error>

namespace ledrix::mcp {

Session::Session(const Server& server, Write write, SessionLimits limits)
    : server_(server), write_(std::move(write)), limits_(limits) {
  limits_.workers = std::max<std::size_t>(limits_.workers, 1);
  writer_ = std::jthread([this] { write_out(); });
}

Session::~Session() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& task : running_) task->stop.request_stop();
    waiting_.clear();
  }
  work_ready_.notify_all();
  output_ready_.notify_all();
  workers_.clear();
  writer_ = {};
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
    if (idle_workers_ < waiting_.size() && workers_.size() < limits_.workers) start_worker();
    if (workers_.empty()) {
      // No worker could be started: the request is answered before the
      // next one is read.
      run_next(lock);
      return;
    }
    lock.unlock();
    work_ready_.notify_one();
  }
}

void Session::answer(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    enqueue(std::move(line));
  }
  output_ready_.notify_one();
}

void Session::enqueue(std::string line) {
  if (failed_) return;
  line += '\n';
  queued_bytes_ += line.size();
  output_.push_back(std::move(line));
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

void Session::start_worker() {
  // Counted idle until it takes its first task, so that the requests that
  // come before it runs do not start more than they need.
  ++idle_workers_;
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: the requests wait for the workers there are, and
    // with none, the reader runs them itself (see take).
    --idle_workers_;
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
  if (!task->cancelled) enqueue(std::move(reply));
  output_ready_.notify_one();
  changed_.notify_all();
}

void Session::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (closing_) return;
    --idle_workers_;
    run_next(lock);
    ++idle_workers_;
  }
}

void Session::write_out() {
  std::unique_lock lock(mutex_);
  for (;;) {
    output_ready_.wait(lock, [this] { return closing_ || !output_.empty(); });
    if (output_.empty()) return;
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
