#pragma once

// The notes each note of a vault links to, kept between requests, so that
// the backlinks of a note are found without reading, parsing or resolving
// again the notes that have not changed.
//
// Freshness: a note's entry is kept only when its text came from the vault's
// note cache, and it carries the cache's stamp of that text. Each pass asks
// the file system for the status of every listed note (one fstatat, as the
// cache itself does) and reads, parses and resolves again only the notes
// whose status is not that stamp, so a note changed behind the server's back
// shows at the next request. A note the cache does not keep (too young, too
// large for the budget, no cache) is read at every pass.
//
// Listings: the entries are numbered as the NoteIndex they were resolved
// against. A new listing renumbers them; a note whose links may name a note
// that came or went (its file name without ".md" stands in a link's target)
// is resolved again, and the others keep their targets.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "headless/note_cache.hpp"
#include "headless/note_links.hpp"
#include "headless/note_read.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// Threads kept for the walks over every note of a vault (backlinks, tags,
// moves), so that a request starts none of its own. A walk is cut into
// parts, which the calling thread and the idle threads of the pool take one
// at a time: a thread held up elsewhere holds up no more than the part it
// took. The threads start at the first walk that has parts for them.
class WalkPool {
 public:
  // `threads` walk at once, the caller included.
  explicit WalkPool(unsigned threads) : helpers_(threads > 1 ? threads - 1 : 0) {}
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;
  ~WalkPool();

  // The threads that walk at once, the caller included.
  unsigned threads() const { return helpers_ + 1; }

  // How many parts a walk over `notes` notes is cut into: none smaller than
  // MIN_PART notes, and a few for each thread, so that the threads that run
  // quicker take more of them.
  std::size_t parts_for(std::size_t notes) const;
  static constexpr std::size_t MIN_PART = 128;
  static constexpr std::size_t PARTS_PER_THREAD = 8;

  // Calls `work(part)` once for every part of [0, parts), on the calling
  // thread and on the pool's, and returns when every call has returned.
  void run(std::size_t parts, const std::function<void(std::size_t)>& work);

 private:
  struct Job {
    const std::function<void(std::size_t)>* work;
    std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;    // parts returned or given up, guarded by the pool's mutex_
    std::exception_ptr failure;  // what a part threw first, guarded likewise
  };

  // Runs parts of `job` until none is left; true when this thread ran the
  // last (or gave up the parts that were left).
  bool take_parts(Job& job);
  void serve();

  const unsigned helpers_;
  std::mutex mutex_;
  std::condition_variable work_;           // a job came, or the pool stops
  std::condition_variable done_;           // a job's last part returned
  std::deque<std::shared_ptr<Job>> jobs_;  // guarded by mutex_: those with parts left
  bool stopping_ = false;                  // guarded by mutex_
  std::vector<std::thread> threads_;       // guarded by mutex_ until the destructor
};

class BacklinkIndex {
 public:
  // Called for a note with a link that resolves to the target: the note's
  // number in the index, its text and its parse; `out` is the piece of the
  // thread that walks the note.
  using Visit =
      std::function<void(std::string& out, std::uint32_t note, const NoteText& text, const NoteLinks& parsed)>;

  // Brings the entries up to `index` (the vault's listing now) and to the
  // notes as they are now, and calls `visit` for every note of `vault` with
  // a link that resolves to the note `target` of `index`. The notes are split
  // into ranges in path order, walked on `pool`, each into a piece of its
  // own; the pieces come back in the order of their ranges. Notes larger
  // than `max_note_bytes`, or that cannot be read or parsed, are skipped, as
  // a search skips them. unavailable when `stop` is requested before the end
  // (the entries walked so far are kept).
  Result<std::vector<std::string>> linking(const Vault& vault, const std::shared_ptr<const NoteIndex>& index,
                                           std::uint32_t target, std::uint64_t max_note_bytes, WalkPool& pool,
                                           const std::stop_token& stop, const Visit& visit);

  // The most notes that may come or go between two passes before every
  // note is resolved again rather than only those that may name them.
  static constexpr std::size_t MOST_CHANGED_NAMES = 32;

 private:
  struct Entry {
    FileStamp stamp;                     // the cache's stamp of the text the targets come from
    std::vector<std::uint32_t> targets;  // the notes its links resolve to, ascending, each once
    bool known = false;                  // the targets stand for the text of `stamp`
    bool recheck = false;                // resolve again when a link may name one of changed_
  };

  // Renumbers the entries for `next`, marking those to check against the
  // names of the notes that came or went.
  void renumber(const std::shared_ptr<const NoteIndex>& next);
  // The pass over the notes `begin` to `end`.
  void walk(const Vault& vault, std::uint32_t target, std::uint64_t max_bytes, std::size_t begin, std::size_t end,
            std::string& out, const std::stop_token& stop, const Visit& visit);
  // Brings `e`, the entry of the note at `path` whose text is `text`, up to
  // that text (`fresh`: its status was the entry's); the parse when the
  // note links to `target`, else null.
  std::shared_ptr<const Result<NoteLinks>> refresh(Entry& e, bool fresh, const std::string& path, const NoteText& text,
                                                   std::uint32_t target, const std::stop_token& stop) const;
  // True when some link of `parsed` may name a note that came or went.
  bool may_name_changed(const NoteLinks& parsed) const;

  // One pass at a time: busy_ while one runs, idle_ when it ends.
  std::mutex mutex_;
  std::condition_variable_any idle_;
  bool busy_ = false;  // guarded by mutex_
  std::shared_ptr<const NoteIndex> index_;
  std::vector<Entry> entries_;  // one for each note of index_
  // The file names, without ".md", of the notes that came or went since
  // the last whole pass.
  std::vector<std::string> changed_;
};

}  // namespace ledrix::headless
