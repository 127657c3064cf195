#pragma once

// A client's session over a stream of lines: each message is accepted as it
// is read; answers that need nothing of the app go out at once, requests to
// the app run on a bounded number of workers (the rest wait in order) and
// are answered as they finish, in any order, each answer one whole line in
// one write. A worker starts when a request finds none idle, so a short
// session starts only the threads it uses. A cancelled request is stopped and gets no answer. Reading
// waits while the answers not yet written pass a bound, so a client that
// does not read costs bounded memory.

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
  void start_worker();             // with the lock held
  // Runs the first waiting task, unlocking while it runs; `lock` holds the
  // mutex before and after.
  void run_next(std::unique_lock<std::mutex>& lock);
  void work();
  void write_out();

  const Server& server_;
  Write write_;
  SessionLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable output_ready_;
  std::condition_variable changed_;  // room to read, or all done
  std::list<std::shared_ptr<Task>> waiting_;
  std::vector<std::shared_ptr<Task>> running_;
  std::deque<std::string> output_;
  std::size_t queued_bytes_ = 0;
  std::size_t idle_workers_ = 0;
  bool writing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
  std::jthread writer_;
};

}  // namespace ledrix::mcp
