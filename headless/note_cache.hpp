#pragma once

// Note texts kept in memory between requests, so that a search reads from
// memory instead of opening and reading every note of the vault again.
//
// Freshness: every use of a cached text first asks the file system for the
// note's status (one fstatat, no open or read) and uses the text only when
// device, inode, size, modification and change times (to the nanosecond)
// are all as they were when the text was read. A note written, replaced,
// renamed or deleted by any program is therefore seen by the very next
// request, on every kind of file system; and there is no watch limit and no
// event queue that can overflow. A note changed within the last SETTLE_TIME
// before it was read is not kept: file times advance in clock ticks (or
// whole seconds on some file systems), so a second change of the same size
// within one tick would leave its status as it was.
//
// Shared mappings: a program that stores into a note through a shared
// mapping moves the note's times only at the first store to a page that has
// been written back to disk; later stores to the same dirty page leave the
// status as it was. The kernel writes a dirty page back within about 35
// seconds (30 s before it counts as old, plus the flusher's 5 s interval), so
// a note is kept only once its times are more than QUIET_TIME (a minute)
// older than its read: its pages are clean by then, and the next store moves
// its times again. A note changed within the minute is read from disk at
// each use. The readers (note_read) keep no texts at all of file systems
// that never write pages back (tmpfs, ramfs).
//
// Folders: the cache also keeps the listing of each folder of a vault, as
// the last walk of it read them, under the same rules. A walk opens every
// folder as before and asks it for its status; a folder whose status is as
// it was is not read again (creating, deleting or renaming an entry changes
// a folder's modification and change times).
//
// Memory: the texts, their paths and a fixed overhead per note count against
// a budget, and so do the folder listings. The texts are read straight into
// rooms of the cache's text arena (text_arena.hpp) and count from then until
// no request holds them any more. A note that does not fit is read
// from disk on each use; the notes kept are not pushed out by others (that
// would make a vault larger than the budget miss on every note in turn),
// except those that no request has used for a whole round of uses, such as
// deleted notes.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "headless/note_links.hpp"
#include "headless/outline.hpp"
#include "headless/text_arena.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// What tells one state of a file from another.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One folder of a vault as a walk read it: its status before the read, and
// its entries as the walk lays them out (the keys one after the other, each
// entry's offset and length in them, and its type). Never changed once
// shared.
struct CachedFolder {
  FileStamp stamp;
  std::string keys;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<unsigned char> types;
};

// The folders of one vault, by path ("" for the vault itself, else the
// path with a final "/").
using CachedFolders = std::unordered_map<std::string, std::shared_ptr<const CachedFolder>, StringHash, std::equal_to<>>;

// A value derived from a cached text (its parse, its outline): computed on
// first need, at most once while it succeeds, by whichever thread asks
// first; the others wait for it. A computation cut short (unavailable: the
// request was cancelled or ran out of time) is not kept, so the next request
// tries again.
template <class T>
class Derived {
 public:
  template <class Compute>
  std::shared_ptr<const Result<T>> get(Compute&& compute) const {
    const std::lock_guard lock(mutex_);
    if (value_) return value_;
    auto computed = std::make_shared<const Result<T>>(compute());
    if (!computed->failed() || computed->error().code != ErrorCode::unavailable) value_ = computed;
    return computed;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Result<T>> value_;  // guarded by mutex_
};

// One note as the cache holds it; its bytes never change once shared.
struct CachedNote {
  FileStamp stamp;
  std::string_view bytes;  // the text in `storage` (or text that outlives the note)
  ArenaText storage;
  bool has_cr = false;           // some line break holds a carriage return
  bool valid_utf8 = false;       // the text may be served by the read endpoint
  bool folds_onto_ascii = true;  // it holds the Kelvin sign or the long s
  mutable std::atomic<std::uint64_t> last_used{0};
  // Derived from `bytes`, on first need.
  Derived<NoteLinks> links;
  Derived<std::vector<Heading>> headings;
};

class NoteCache {
 public:
  // Changes closer than this to the moment a note or a folder is read keep
  // it out.
  static constexpr std::chrono::nanoseconds SETTLE_TIME = std::chrono::seconds(2);
  // And changes closer than this keep out a note's text (a store through a
  // shared mapping may follow without moving its times).
  static constexpr std::chrono::nanoseconds QUIET_TIME = std::chrono::minutes(1);

  explicit NoteCache(std::uint64_t budget_bytes, std::chrono::nanoseconds settle = SETTLE_TIME,
                     std::chrono::nanoseconds quiet_time = QUIET_TIME);

  // The cached note at `path` of the vault `vault_id` when its stamp is still `now`.
  std::shared_ptr<const CachedNote> find(std::string_view vault_id, std::string_view path, const FileStamp& now);

  // A room for the text of the note at `path` of the vault `vault_id`, its
  // `stamp.size` bytes, to read it into and keep it: taken when the note,
  // whose status was `stamp` before the read began at `read_start`, may be
  // kept (see `quiet`) and its text fits the budget; empty otherwise. The
  // note's earlier text, if any, is forgotten.
  ArenaText room_for(std::string_view vault_id, std::string_view path, const FileStamp& stamp,
                     std::chrono::system_clock::time_point read_start);

  // True when a text of `size` bytes for the note at `path` fits the budget
  // now, as room_for would take it without making room.
  bool fits(std::string_view path, std::uint64_t size) const;

  // Keeps `text`, a room from room_for that now holds the note's whole
  // text, as the note at `path` of the vault `vault_id` whose status was
  // `stamp`. Returns the shared note, or nothing (the room is then left in
  // `text`).
  std::shared_ptr<const CachedNote> keep(std::string_view vault_id, std::string_view path, const FileStamp& stamp,
                                         ArenaText& text);

  // Forgets the note at `path` of the vault `vault_id` (it is gone from disk).
  void forget(std::string_view vault_id, std::string_view path);

  // True when a note whose status is `stamp` may be kept after a read that
  // began at `read_start`: its last change is older than both the settle
  // and the quiet time.
  bool quiet(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const;

  // True when a file whose status is `stamp` had settled before a read that
  // began at `read_start`: its last change is more than the settle time
  // older, so no later change can leave the same status behind.
  bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const;

  // The folders of the vault `vault_id` as its last walk left them (none before the
  // first, or when they did not fit the budget).
  std::shared_ptr<const CachedFolders> folders(std::string_view vault_id) const;

  // Keeps the settled folders of a whole walk of the vault `vault_id`, `bytes` in all,
  // in place of the earlier ones, when they fit the budget.
  void keep_folders(std::string_view vault_id, std::shared_ptr<const CachedFolders> folders, std::uint64_t bytes);

  // What keeping `folder` at `path` costs.
  static std::uint64_t cost(std::string_view path, const CachedFolder& folder);

  // Bytes counted against the budget (texts still held by a request
  // included), and notes held (for tests and the benchmarks).
  std::uint64_t used_bytes() const;
  std::size_t size() const;

 private:
  using Notes = std::unordered_map<std::string, std::shared_ptr<const CachedNote>, StringHash, std::equal_to<>>;

  // The notes are spread over shards by path, each with its own lock, so
  // that the threads of a search filling the cache do not queue for one
  // lock (and wake one another) on every note.
  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<std::string, Notes, std::less<>> vaults;  // by vault id
  };
  static constexpr std::size_t SHARDS = 64;

  static std::uint64_t cost(std::string_view path, const CachedNote& note);
  Shard& shard_of(std::string_view path);
  // Takes `bytes` of the budget for one more note, when they fit;
  // give_back returns a note's bytes.
  bool take_room(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  void forget(Shard& shard, std::string_view vault_id, std::string_view path);
  void sweep();

  const std::shared_ptr<Budget> budget_;  // shared with the texts, which may outlive the cache
  TextArena arena_;
  const std::chrono::nanoseconds settle_;
  const std::chrono::nanoseconds quiet_;  // the settle time of note texts, at least settle_
  std::array<Shard, SHARDS> shards_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> uses_{0};
  std::mutex sweep_mutex_;
  std::uint64_t last_sweep_ = 0;  // guarded by sweep_mutex_
  struct KeptFolders {
    std::shared_ptr<const CachedFolders> folders;
    std::uint64_t bytes = 0;
  };
  mutable std::mutex folders_mutex_;
  std::map<std::string, KeptFolders, std::less<>> folders_;  // by vault id, guarded by folders_mutex_
};

}  // namespace ledrix::headless
