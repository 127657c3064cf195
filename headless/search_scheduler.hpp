#pragma once

// How a search runs on its threads. A search is cut into pieces (a batch of
// notes), and a piece's work into turns of a few milliseconds (a note, or a
// part of a large one). The thread that runs a search takes its turns, with
// the threads started for it when it is wide; a piece that pauses goes on in
// a later turn on whichever of them is free. Searches that run at once each
// have threads of their own, so no search waits for another to end.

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

  // A search's work: `count` pieces, at most `most` turns of them at once.
  class Job {
   public:
    Job(std::size_t count, unsigned most);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Takes one turn of `piece`. `slot` (below the width) is held by this
    // turn alone, so the turn may use what belongs to the slot. The turns of
    // one piece never overlap, and each sees what the previous one left.
    virtual Turn run(std::size_t piece, unsigned slot) = 0;

    virtual ~Job() = default;

   private:
    friend class SearchThreads;
    bool takeable() const { return !over && in_flight < width && (!again.empty() || fresh < pieces); }
    bool finished() const { return in_flight == 0 && (over || (again.empty() && fresh == pieces)); }

    // Guarded by the threads' mutex.
    std::size_t pieces;
    unsigned width;
    std::size_t fresh = 0;  // pieces below this have had a turn
    std::deque<std::size_t> again;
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
  // than one, on as many more threads as that allows, started for it (a
  // thread the system refuses leaves its share to the others). The first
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

  std::mutex mutex_;
  std::condition_variable work_;  // for helpers with no turn to take
  unsigned idle_ = 0;             // helpers that wait for one
};

}  // namespace ledrix::headless
