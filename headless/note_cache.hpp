#pragma once

// Note texts kept in memory between requests, so that a search reads from
// memory instead of opening and reading every note of the vault again.
//
// Freshness: every use of a cached text first asks the file system for the
// note's status (one fstatat, no open or read) and uses the text only when
// device, inode, size, modification and change times (to the nanosecond)
// are all as they were when the text was read. A note written, replaced,
// renamed or deleted by any program is therefore seen by the very next
// request, on every kind of file system and also for writes through a
// shared mapping, which file-change notifications would miss; and there is
// no watch limit and no event queue that can overflow. A note changed within
// the last SETTLE_TIME before it was read is not kept: file times advance in
// clock ticks (or whole seconds on some file systems), so a second change of
// the same size within one tick would leave its status as it was.
//
// Folders: the cache also keeps the listing of each folder of a vault, as
// the last walk of it read them, under the same rules. A walk opens every
// folder as before and asks it for its status; a folder whose status is as
// it was is not read again (creating, deleting or renaming an entry changes
// a folder's modification and change times).
//
// Memory: the texts, their paths and a fixed overhead per note count against
// a budget, and so do the folder listings. A note that does not fit is read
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
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "headless/vault.hpp"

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

// One note as the cache holds it; never changed once shared.
struct CachedNote {
  FileStamp stamp;
  std::string bytes;
  bool has_cr = false;           // some line break holds a carriage return
  bool valid_utf8 = false;       // the text may be served by the read endpoint
  bool folds_onto_ascii = true;  // it holds the Kelvin sign or the long s
  mutable std::atomic<std::uint64_t> last_used{0};
};

// The text of one note: the cache's shared copy, or the reader's own buffer
// (whose storage is reused from one note to the next).
class NoteText {
 public:
  // The note's bytes as they are on disk.
  std::string_view bytes() const { return shared_ ? std::string_view(shared_->bytes) : std::string_view(own_); }

  // The text with every line break as one line feed (see
  // normalize_line_breaks): the bytes themselves when they hold no carriage
  // return, else a normalized copy.
  std::string_view lf_text();

  // The bytes as an owned string (a copy when they are shared).
  std::string take() &&;

  // Whether the text holds a character that folds onto an ASCII letter (see
  // folds_onto_ascii), when the cache has found it out; nothing otherwise.
  std::optional<bool> folds_onto_ascii() const {
    return shared_ ? std::optional<bool>(shared_->folds_onto_ascii) : std::nullopt;
  }

 private:
  friend class NoteCache;
  friend Result<void> load_note(const Vault&, const std::string&, std::uint64_t, NoteText&, bool,
                                const std::stop_token&);
  std::shared_ptr<const CachedNote> shared_;
  std::string own_;
};

class NoteCache {
 public:
  // Changes closer than this to the moment a note is read keep it out.
  static constexpr std::chrono::nanoseconds SETTLE_TIME = std::chrono::seconds(2);

  explicit NoteCache(std::uint64_t budget_bytes, std::chrono::nanoseconds settle = SETTLE_TIME);

  // The cached note at `path` of `vault` when its stamp is still `now`.
  std::shared_ptr<const CachedNote> find(const Vault& vault, std::string_view path, const FileStamp& now);

  // Keeps `bytes`, read from a file whose status was `stamp` before the read
  // began at `read_start`, when it has settled and fits the budget. Returns
  // the shared note, or nothing (the bytes are then left in `bytes`).
  std::shared_ptr<const CachedNote> keep(const Vault& vault, std::string_view path, const FileStamp& stamp,
                                         std::chrono::system_clock::time_point read_start, std::string& bytes);

  // Forgets the note at `path` of `vault` (it is gone from disk).
  void forget(const Vault& vault, std::string_view path);

  // True when a file whose status is `stamp` had settled before a read that
  // began at `read_start`: its last change is more than the settle time
  // older, so no later change can leave the same status behind.
  bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const;

  // The folders of `vault` as its last walk left them (none before the
  // first, or when they did not fit the budget).
  std::shared_ptr<const CachedFolders> folders(const Vault& vault) const;

  // Keeps the settled folders of a whole walk of `vault`, `bytes` in all,
  // in place of the earlier ones, when they fit the budget.
  void keep_folders(const Vault& vault, std::shared_ptr<const CachedFolders> folders, std::uint64_t bytes);

  // What keeping `folder` at `path` costs.
  static std::uint64_t cost(std::string_view path, const CachedFolder& folder);

  // Bytes counted against the budget, and notes held (for tests and the
  // benchmarks).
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
  // Takes `bytes` of the budget, when they fit; take_room does so for one
  // more note, and give_back returns a note's bytes.
  bool reserve(std::uint64_t bytes);
  bool take_room(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  void forget(Shard& shard, const Vault& vault, std::string_view path);
  void sweep();

  const std::uint64_t budget_;
  const std::chrono::nanoseconds settle_;
  std::array<Shard, SHARDS> shards_;
  std::atomic<std::uint64_t> used_{0};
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

// Gets the text of the note at `path` of `vault` into `text`: from the
// vault's cache when the note is unchanged, else from disk (and keeps it
// when the budget allows). For a read (`for_read`), `path` is checked
// first, the failures are those of read_note (bad path, not found, too
// large, not text, cancelled, ...), and symbolic links lead to notes inside
// the vault as open_note allows.
// For a search, `path` comes from the listing, and a failure only tells
// that the note is skipped; text that is not UTF-8 is searched as it is.
Result<void> load_note(const Vault& vault, const std::string& path, std::uint64_t max_bytes, NoteText& text,
                       bool for_read, const std::stop_token& stop = {});

}  // namespace ledrix::headless
