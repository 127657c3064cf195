#pragma once

// Reading notes: opening one beneath its vault, reading it within a bound,
// and the read-through of the vault's note cache (a text kept in memory when
// the note is as it was, else the file, kept when the cache allows).

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "headless/note_cache.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// Reads the regular file `fd` to its end into `out` (reusing its storage),
// but never more than `max_bytes`. The failure is platform::os_error of
// EINVAL for a file that is not regular, EFBIG when the file is larger (also
// when it grows while it is read), ECANCELED when `stop` is requested, or the
// errno of a failed read.
Result<void> read_bounded(int fd, std::uint64_t max_bytes, std::string& out, const std::stop_token& stop = {});

// The failure of a note larger than `max_bytes`: too_large.
Error too_large(std::uint64_t max_bytes);

// Opens the note at `path` (already checked) of `vault` for reading and
// fills `st` with its status: bad_path for a folder, not_found for anything
// else that is not a regular file, and the failures of open_note.
Result<Fd> open_note_file(const Vault& vault, std::string_view path, struct stat& st);

// Reads the open note `fd` to its end into `out` like read_bounded, with the
// failure a request answers with: too_large beyond `max_bytes`, unavailable
// when `stop` is requested, else the errno's.
Result<void> read_note_file(int fd, std::uint64_t max_bytes, std::string& out, const std::stop_token& stop = {});

// A note's bytes as a read from disk left them, in storage that nothing
// fills before the read does (a std::string would zero it first). Its
// storage is kept from one read to the next, and moving it keeps the bytes
// where they are.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept { *this = std::move(other); }
  // Takes the storage of `other`, which is left empty.
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  char* data() { return data_; }

  // Storage for at least `capacity` bytes, the first `keep` of them (at
  // most the size) as they were; the others are undefined until written.
  // Large fresh storage is a mapping of its own in huge pages where the
  // system allows them, faulted in first.
  void reserve(std::size_t capacity, std::size_t keep);
  // The first `size` bytes (no more than the capacity) are the text. A NUL
  // byte follows them, as it follows a std::string's.
  void set_size(std::size_t size) {
    size_ = size;
    if (data_ != nullptr) data_[size] = '\0';
  }
  void assign(std::string_view bytes);
  // Lets the storage go.
  void release() noexcept;

 private:
  char* data_ = nullptr;  // owned: capacity_ + 1 bytes
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // the length of its own mapping; 0 for storage from the heap
};

// Reads the regular file `fd` like read_bounded, into `out`.
Result<void> read_bounded(int fd, std::uint64_t max_bytes, ReadBuffer& out, const std::stop_token& stop = {});

// The text of one note: the cache's shared copy, or the reader's own buffer
// (whose storage is reused from one note to the next). Moving it leaves the
// bytes where they are.
class NoteText {
 public:
  // The note's bytes as they are on disk.
  std::string_view bytes() const { return shared_ ? std::string_view(shared_->bytes) : own_.view(); }

  // The text with every line break as one line feed (see
  // normalize_line_breaks): the bytes themselves when they hold no carriage
  // return, else a normalized copy.
  std::string_view lf_text();

  // A copy of the bytes as an owned string.
  std::string take() &&;

  // Whether the text holds a character that folds onto an ASCII letter (see
  // folds_onto_ascii), when the cache has found it out; nothing otherwise.
  std::optional<bool> folds_onto_ascii() const {
    return shared_ ? std::optional<bool>(shared_->folds_onto_ascii) : std::nullopt;
  }

  // The cache's note when the text is its shared copy, else null.
  const CachedNote* cached() const { return shared_.get(); }

 private:
  friend Result<NoteText> read_note_text(const Vault&, std::string_view, std::uint64_t, const std::stop_token&,
                                         const std::function<Result<void>(std::uint64_t)>&);
  friend Result<void> load_listed_note(const Vault&, const std::string&, std::uint64_t, NoteText&,
                                       const std::stop_token&, bool*);
  friend std::shared_ptr<const Result<NoteLinks>> parsed_links(const NoteText&, const std::stop_token&);
  std::shared_ptr<const CachedNote> shared_;
  ReadBuffer own_;
};

// Reads the note at `path` (checked here) of `vault` to its end: from the
// vault's cache when the note is unchanged, else from disk (kept when the
// cache allows). A note larger than `max_bytes` is refused (too_large)
// before any of it is read; one that is not valid UTF-8 text is not_text;
// symbolic links lead to notes inside the vault as open_note allows.
Result<std::string> read_note(const Vault& vault, std::string_view path,
                              std::uint64_t max_bytes = std::uint64_t{256} << 20, const std::stop_token& stop = {});

// Reads like read_note, but gives the cache's shared copy itself when the
// note is kept; `reserve` is asked first for the room of a text read from
// disk (its size when the read begins), and its failure is the read's.
Result<NoteText> read_note_text(const Vault& vault, std::string_view path, std::uint64_t max_bytes,
                                const std::stop_token& stop = {},
                                const std::function<Result<void>(std::uint64_t)>& reserve = {});

// The status of the entry `name` of the open folder `dir`, asked for without
// following a symbolic link: nothing unless it is a regular file of at most
// `max_bytes`. The status a listed note is kept in the cache under.
std::optional<FileStamp> listed_status(int dir, const char* name, std::uint64_t max_bytes);

// Gets the text of the note at `path` of `vault`, as a listing of the vault
// named it, into `text` for a search: from the cache when the note is
// unchanged, else from disk. A failure only tells that the note is skipped;
// text that is not UTF-8 is searched as it is. With `deferred` given while
// the cache fill runs (CacheFill), a note that the cache would keep is read
// into `text`'s own buffer instead when it is small enough (below
// CacheFill::MOST_BYTES) and fits the cache's budget now, and `*deferred`
// is set: the caller hands it to the fill, which reads it into the cache
// later. Other notes are kept now, when the cache takes them.
Result<void> load_listed_note(const Vault& vault, const std::string& path, std::uint64_t max_bytes, NoteText& text,
                              const std::stop_token& stop = {}, bool* deferred = nullptr);

// One background thread that reads into the note cache the notes a search
// read without keeping (see load_listed_note), once the search has
// answered: the first search after a start then reads every note into a
// few buffers of its own that are reused from note to note, and no fresh
// memory is faulted in on the request's way. The thread runs below the
// requests' priority, for the processor and the disk alike, so that it
// takes little from them. Each note is read under the cache's
// rules, as a search keeps it: its status is asked by its listed path and
// again on the open file, it is kept only when both agree, and only while
// the cache takes it; a note the cache holds already, or that no longer
// fits its budget, is passed over without a read. A search that meets
// notes not yet read reads them itself as the first did and queues them
// again (a note queued twice is read once). What is queued is bounded
// (MOST_QUEUED notes): past that, notes are left to a later search.
class CacheFill {
 public:
  // Notes from this size on are kept by the search itself.
  static constexpr std::uint64_t MOST_BYTES = std::uint64_t{1} << 20;
  static constexpr std::size_t MOST_QUEUED = std::size_t{1} << 20;

  // The one fill of the process, which searches hand notes to.
  static CacheFill& shared();

  CacheFill() = default;
  CacheFill(const CacheFill&) = delete;
  CacheFill& operator=(const CacheFill&) = delete;
  ~CacheFill() { stop(); }

  // Starts the thread, unless it runs; from then on searches leave the
  // notes above to it. Without a thread (the system refuses one) searches
  // keep notes themselves.
  void start();
  // Stops the thread: the note being read is cut short, the notes still
  // queued are dropped, and searches keep notes themselves again.
  void stop();
  bool running() const { return running_.load(std::memory_order_relaxed); }

  // Queues the notes at `paths` of `vault` (not larger than `max_bytes`)
  // for the thread. False, nothing queued, when it does not run or the
  // queue has no room for them.
  bool queue(const Vault& vault, std::vector<std::string> paths, std::uint64_t max_bytes);

  // Waits until the notes queued so far are read or passed over (for tests
  // and the benchmarks), or the thread stops.
  void wait() const;

 private:
  struct Batch {
    std::shared_ptr<const Vault> vault;  // a copy of the vault's own, its folder opened anew
    std::vector<std::string> paths;
    std::uint64_t max_bytes = 0;
  };
  void run(const std::stop_token& stop);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;  // queued, done or stopping
  std::deque<Batch> batches_;                    // guarded by mutex_
  std::size_t queued_ = 0;                       // notes in batches_ and in the batch being read, guarded by mutex_
  std::atomic<bool> running_{false};
  std::jthread thread_;
};

// The links, tags and front matter of `text` (see parse_note_links): the
// parse kept with the cache's copy, made on first need, or a parse made now
// for a text the cache does not hold.
std::shared_ptr<const Result<NoteLinks>> parsed_links(const NoteText& text, const std::stop_token& stop = {});

// The parse, or the outline's headings, of `text`, the text of the note at
// `path` of `vault` (its file, or an unsaved buffer): what the cache keeps
// with the note when its kept text is still the note's and equals `text`,
// else computed now (the headings of a large text as the shared
// OutlineMemo keeps them, when it holds those of the same bytes).
std::shared_ptr<const Result<NoteLinks>> note_links(const Vault& vault, std::string_view path, std::string_view text,
                                                    const std::stop_token& stop = {});
std::shared_ptr<const Result<std::vector<Heading>>> note_headings(const Vault& vault, std::string_view path,
                                                                  std::string_view text,
                                                                  const std::stop_token& stop = {});

// The outline's headings of `text`: those kept with the cache's copy when
// it is that, made on first need, else as note_headings above makes them.
std::shared_ptr<const Result<std::vector<Heading>>> note_headings(const NoteText& text,
                                                                  const std::stop_token& stop = {});

}  // namespace ledrix::headless
