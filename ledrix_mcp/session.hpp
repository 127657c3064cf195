#pragma once

// A client's session over a stream of lines: each message is accepted as it
// is read; answers that need nothing of the app go out at once, requests to
// the app run on a bounded number of workers (the rest wait in order) and
// are answered as they finish, in any order, each answer one whole line in
// one write. The threads that help the reader write the answers (one at a
// time, in order) and run the requests; one starts only when there is work
// that no idle one will take, so a short session starts a single thread. A cancelled request is stopped and gets no
// answer. Reading waits while the answers not yet written pass a bound, so a client that does not read costs bounded
// memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ledrix_mcp/server.hpp"

namespace ledrix::mcp {

struct SessionLimits {
  std::size_t workers = 8;                               // requests to the app at once
  std::size_t max_waiting = 1024;                        // requests that wait for a worker
  std::size_t max_queued_bytes = std::size_t{32} << 20;  // answers not yet written
};

class Session {
 public:
  // `write` writes one line, its line feed included, in one piece; false
  // when the output is gone.
  using Write = std::function<bool(std::string_view)>;

  Session(const Server& server, Write write, SessionLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes one message; waits first while the bounds are reached.
  void take(std::string_view line);
  // Queues an answer made elsewhere (a line without its line feed).
  void answer(std::string line);
  // Waits until every request is answered and every answer written.
  void finish();
  // Whether a write failed: nothing more can reach the client.
  bool output_failed() const;

 private:
  struct Task {
    Job job;
    std::string key;  // the id as JSON text
    std::stop_source stop;
    bool cancelled = false;
  };

  void wait_for_room();
  void cancel(const boost::json::value& id);
  void enqueue(std::string line);  // with the lock held
  // What an idle helper can take up: a line to write, or a task while
  // fewer than `workers` run.
  bool can_write() const;
  bool can_run() const;
  // Starts a helper when there is work that none of the idle ones will
  // take; false when there is no helper at all (none could be started).
  bool ensure_helper();  // with the lock held
  // Writes the first line waiting, or runs the first waiting task,
  // unlocking meanwhile; `lock` holds the mutex before and after.
  void write_next(std::unique_lock<std::mutex>& lock);
  void run_next(std::unique_lock<std::mutex>& lock);
  void help();

  const Server& server_;
  Write write_;
  SessionLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // a line to write or a task to run
  std::condition_variable changed_;     // room to read, or all done
  std::list<std::shared_ptr<Task>> waiting_;
  std::vector<std::shared_ptr<Task>> running_;
  std::deque<std::string> output_;
  std::size_t queued_bytes_ = 0;
  std::size_t idle_helpers_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::jthread> helpers_;
};

}  // namespace ledrix::mcp
