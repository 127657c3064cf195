#pragma once

// How a search runs on its threads. A search is cut into pieces (a batch of
// notes, or a part of a large note), and a piece's work into turns of a few
// milliseconds. The thread that runs a search takes its turns, with the
// threads started for it once it has more than one piece to give out; a
// piece that pauses goes on in a later turn on whichever of them is free.
// A turn may add pieces (the parts of a large note it met). Searches that run
// at once each have threads of their own, so no search waits for another to
// end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ledrix::headless {

class SearchThreads {
 public:
  // What a turn leaves of its piece.
  enum class Turn {
    done,   // the piece is finished
    again,  // the piece wants another turn
    stop,   // the whole search is over: no further turns of any piece
  };

  // A search's work: `count` pieces to begin with, at most `most` turns of
  // them at once.
  class Job {
   public:
    Job(std::size_t count, unsigned most);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Called from a turn: adds `count` pieces, numbered from the number
    // returned on, given out before the pieces not yet begun (paused pieces
    // go first). Starts threads for them while the job has fewer than its
    // width.
    std::size_t add(std::size_t count);

    // Takes one turn of `piece`. `slot` (below the width) is held by this
    // turn alone, so the turn may use what belongs to the slot. The turns of
    // one piece never overlap, and each sees what the previous one left.
    virtual Turn run(std::size_t piece, unsigned slot) = 0;

    virtual ~Job() = default;

   private:
    friend class SearchThreads;
    bool waiting() const { return !again.empty() || !added.empty() || fresh < pieces; }
    bool takeable() const { return !over && in_flight < width && waiting(); }
    bool finished() const { return in_flight == 0 && (over || !waiting()); }
    // How many more threads the job may use now.
    unsigned wanted_threads() const;

    // Guarded by the threads' mutex.
    SearchThreads* threads = nullptr;  // while it runs
    std::size_t pieces;                // the pieces it began with
    std::size_t numbered;              // pieces numbered so far, added ones too
    unsigned width;
    std::size_t fresh = 0;  // pieces below this have had a turn
    std::deque<std::size_t> again;
    std::deque<std::size_t> added;
    std::vector<std::thread> helpers;
    unsigned tried = 0;  // helpers asked of the system
    unsigned in_flight = 0;
    std::vector<unsigned> free_slots;
    bool over = false;
    std::exception_ptr failure;
    bool caller_waits = false;
    std::condition_variable turn_ended;  // for the caller that waits
  };

  // The one set shared by the whole process (its lock and helpers that wait).
  static SearchThreads& shared();

  SearchThreads() = default;
  SearchThreads(const SearchThreads&) = delete;
  SearchThreads& operator=(const SearchThreads&) = delete;
  ~SearchThreads() = default;

  // Runs `job` to its end on the calling thread and, when its width is more
  // than one and it has more than one piece, on as many more threads as
  // that allows, started for it (a thread the system refuses leaves its
  // share to the others). The first
  // exception a turn throws ends the job and is rethrown here once no turn
  // of it runs.
  void run(Job& job);

 private:
  struct Taken {
    std::size_t piece;
    unsigned slot;
  };
  Taken take(Job& job);
  void take_turn(Job& job, std::unique_lock<std::mutex>& lock);
  void help(Job& own);
  // Starts up to `count` helpers of `job`; the lock is not held.
  void start_helpers(Job& job, unsigned count);

  std::mutex mutex_;
  std::condition_variable work_;  // for helpers with no turn to take
  unsigned idle_ = 0;             // helpers that wait for one
};

}  // namespace ledrix::headless
