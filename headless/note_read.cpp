#include "headless/note_read.hpp"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>

#include "headless/lines.hpp"
#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

// Buffers from this size on are faulted in before they are filled.
constexpr std::uint64_t PREFAULT_BYTES = std::uint64_t{64} << 10;
// And from this size on ask for huge pages (a part of the storage at least
// as large as one).
constexpr std::uint64_t HUGE_PAGE_BYTES = std::uint64_t{4} << 20;
// The most one read asks for: a cancelled request stops within one piece.
constexpr std::size_t READ_PIECE = std::size_t{16} << 20;

// Reads from the open file `fd` into `room` until it is full or the file
// ends: the bytes read, or the failure (os_error(ECANCELED) once `stop` is
// requested).
Result<std::size_t> read_into(int fd, std::span<char> room, const std::stop_token& stop) {
  std::size_t got = 0;
  while (got < room.size()) {
    if (stop.stop_requested()) return platform::os_error(ECANCELED);
    const std::size_t want = std::min(room.size() - got, READ_PIECE);
    const ssize_t n = platform::retry_io(fd, POLLIN, [&] { return ::read(fd, room.data() + got, want); });
    if (n < 0) return platform::os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Error not_utf8() { return Error{ErrorCode::not_text, "the note is not valid UTF-8 text"}; }

// False for a file on a file system that keeps its pages in memory only
// (tmpfs, ramfs) or that cannot be told: stores through a shared mapping of
// it may never move its times again, so its text is not kept. `device` is
// the file's st_dev. Asking costs several microseconds on ext4 (it sums the
// free-block counters of every CPU), so each thread remembers the answer
// for the last device on a block device; devices without one (major 0:
// tmpfs, but also network and other virtual file systems) are numbered anew
// when mounted, so they are asked each time.
bool pages_written_back(int fd, dev_t device) {
  thread_local dev_t known_device = 0;
  thread_local bool known_answer = false;
  const bool on_block_device = major(device) != 0;
  if (on_block_device && device == known_device) return known_answer;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  const bool written_back = type != TMPFS_MAGIC && type != RAMFS_MAGIC;
  if (on_block_device) {
    known_device = device;
    known_answer = written_back;
  }
  return written_back;
}

// Opens the note at `path` for a read from disk; a note found missing is
// forgotten by the cache.
Result<Fd> open_uncached(const Vault& vault, const std::string& path, struct stat& st) {
  auto opened = open_note_file(vault, path, st);
  if (opened.failed() && vault.cache && opened.error().code == ErrorCode::not_found) {
    vault.cache->forget(vault.id, path);
  }
  return opened;
}

// Reads the open note `fd`, whose status was `stamp`, straight into a room
// of the cache and keeps it there: true when it did (`shared` is then the
// cache's copy, or `own` holds the text when the cache took the room but not
// the note); false, the file read from its start again, when the note
// changed size while it was read.
Result<bool> read_into_cache(const Vault& vault, const std::string& path, int fd, const FileStamp& stamp,
                             ArenaText& room, ReadBuffer& own, std::shared_ptr<const CachedNote>& shared,
                             const std::stop_token& stop) {
  auto got = read_into(fd, room.room(), stop);
  if (got.failed()) return got.error();
  if (got.value() == room.view().size()) {
    // One byte more tells a file that grew from one that did not.
    char more = 0;
    auto beyond = read_into(fd, {&more, 1}, stop);
    if (beyond.failed()) return beyond.error();
    if (beyond.value() == 0) {
      shared = vault.cache->keep(vault.id, path, stamp, room);
      if (!shared) own.assign(room.view());
      return true;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::os_error(errno);
  return false;
}

// The failure a request answers with for the failed read `error` of a note:
// too_large beyond `max_bytes`, unavailable when the request was cancelled,
// else the system's.
Error read_failure(const Error& error, std::uint64_t max_bytes) {
  if (platform::is_os_error(error, EFBIG)) return too_large(max_bytes);
  if (platform::is_os_error(error, ECANCELED)) return Error{ErrorCode::unavailable, "the request was cancelled"};
  return file_failure("cannot read the note", error);
}

// Reads the open note `fd`, `size` bytes by the status just asked of it,
// into `out` (its storage reused): true when it held exactly that many;
// false, the file read from its start again, when its size changed.
Result<bool> read_sized(int fd, std::size_t size, ReadBuffer& out, const std::stop_token& stop) {
  // One byte more tells a file that grew from one that did not.
  out.set_size(0);
  out.reserve(size + 1, 0);
  auto got = read_into(fd, std::span<char>(out.data(), size + 1), stop);
  if (got.failed()) return got.error();
  if (got.value() == size) {
    out.set_size(size);
    return true;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::os_error(errno);
  return false;
}

// True when the cache of `vault` may keep the open note `fd`, whose status
// was `stamp` when the read began at `read_start`.
bool may_keep(const Vault& vault, int fd, const FileStamp& stamp, std::chrono::system_clock::time_point read_start,
              std::uint64_t max_bytes) {
  return vault.cache && static_cast<std::uint64_t>(stamp.size) <= max_bytes && vault.cache->quiet(stamp, read_start) &&
         pages_written_back(fd, static_cast<dev_t>(stamp.device));
}

// Reads the open note `fd`, whose status was `stamp` when the read began at
// `read_start`: into a room of the vault's cache when `keepable` and the
// cache takes the note (`shared` is then the cache's copy), else into `own`.
// With `deferred`, a note the cache may keep that is small enough for the
// fill is read into `own` and `*deferred` set; `fill_only` when the note's
// listed status is not known, so that only the fill may keep it.
Result<void> read_through(const Vault& vault, const std::string& path, int fd, const FileStamp& stamp,
                          std::chrono::system_clock::time_point read_start, bool keepable, std::uint64_t max_bytes,
                          ReadBuffer& own, std::shared_ptr<const CachedNote>& shared, const std::stop_token& stop,
                          bool* deferred = nullptr, bool fill_only = false) {
  const auto read_own = [&]() -> Result<void> {
    auto read = read_bounded(fd, max_bytes, own, stop);
    if (read.failed()) return read_failure(read.error(), max_bytes);
    return {};
  };
  if (keepable && may_keep(vault, fd, stamp, read_start, max_bytes)) {
    // A note the cache has no room for now is not left to the fill: it
    // goes the way of every note the cache may make room for.
    const auto size = static_cast<std::uint64_t>(stamp.size);
    if (deferred != nullptr && size < CacheFill::MOST_BYTES && (fill_only || vault.cache->fits(path, size))) {
      *deferred = true;
      auto whole = read_sized(fd, static_cast<std::size_t>(size), own, stop);
      if (whole.failed()) return read_failure(whole.error(), max_bytes);
      // A note that changed while it was read is read again, and left to
      // the fill all the same (which asks for its status anew).
      if (whole.value()) return {};
      return read_own();
    }
    if (fill_only) return read_own();
    if (ArenaText room = vault.cache->room_for(vault.id, path, stamp, read_start)) {
      auto kept = read_into_cache(vault, path, fd, stamp, room, own, shared, stop);
      if (kept.failed()) return read_failure(kept.error(), max_bytes);
      if (kept.value()) return {};
    }
  }
  return read_own();
}

// Reads the regular file `fd` to its end, but never more than `max_bytes`,
// into the storage `grow(size, kept)` gives: room for `size` bytes, the
// first `kept` of them as they were. The bytes read, or the failures of
// read_bounded.
template <class Grow>
Result<std::size_t> read_whole(int fd, std::uint64_t max_bytes, const std::stop_token& stop, const Grow& grow) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::os_error(errno);
  if (!S_ISREG(st.st_mode)) return platform::os_error(EINVAL);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return platform::os_error(EFBIG);
  // Room for the whole file and one more byte, which tells a file that grew
  // from one that did not; more room only while the limit allows.
  constexpr std::size_t GROWTH = std::size_t{1} << 20;
  std::span<char> room = grow(static_cast<std::size_t>(size) + 1, 0);
  std::size_t got = 0;
  for (;;) {
    auto read = read_into(fd, room.subspan(got), stop);
    if (read.failed()) return read.error();
    got += read.value();
    if (got < room.size()) break;
    if (got > max_bytes) return platform::os_error(EFBIG);
    room = grow(got + static_cast<std::size_t>(std::min<std::uint64_t>(GROWTH, max_bytes - got)) + 1, got);
  }
  if (got > max_bytes) return platform::os_error(EFBIG);
  return got;
}

}  // namespace

namespace {

// Storage for `bytes` that nothing fills: from this size on a mapping of its
// own that starts on a huge page and asks for huge pages (fresh memory costs
// one trap per page as it is first written, and on a virtual machine once
// more as it is first touched from user space, so the fewer pages the
// better; reused heap memory would keep the small pages it was faulted in
// with), its length in `mapped`; else (or when no mapping is given) from the
// heap, `mapped` then 0.
char* text_storage(std::size_t bytes, std::size_t& mapped) {
  mapped = 0;
  if (bytes >= HUGE_PAGE_BYTES) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const std::size_t length = (bytes + page - 1) / page * page;
    void* at = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      auto* const base = static_cast<char*>(at);
      const auto start = reinterpret_cast<std::uintptr_t>(base);
      auto* const aligned = reinterpret_cast<char*>((start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1});
      if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
      char* const end = base + length + HUGE_PAGE;
      if (end > aligned + length) ::munmap(aligned + length, static_cast<std::size_t>(end - (aligned + length)));
      advise_huge_pages(aligned, length);
      mapped = length;
      return aligned;
    }
  }
  return new char[bytes];  // default-initialized: not zeroed
}

}  // namespace

void ReadBuffer::release() noexcept {
  if (mapped_ > 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = mapped_ = 0;
}

void ReadBuffer::reserve(std::size_t capacity, std::size_t keep) {
  if (capacity <= capacity_) return;
  // A text that grows while it is read grows its storage by doubling.
  if (keep > 0) capacity = std::max(capacity, capacity_ * 2);
  // One byte more for the NUL after the text.
  std::size_t mapped = 0;
  char* const fresh = text_storage(capacity + 1, mapped);
  // Large storage is faulted in by one call rather than a trap per page.
  if (capacity >= PREFAULT_BYTES) prefault_for_writing(fresh, capacity + 1);
  keep = std::min(keep, capacity_);
  if (keep > 0) std::memcpy(fresh, data_, keep);
  const std::size_t size = std::min(size_, keep);
  release();
  data_ = fresh;
  capacity_ = capacity;
  mapped_ = mapped;
  set_size(size);
}

void ReadBuffer::assign(std::string_view bytes) {
  size_ = 0;
  reserve(bytes.size(), 0);
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  set_size(bytes.size());
}

Result<void> read_bounded(int fd, std::uint64_t max_bytes, ReadBuffer& out, const std::stop_token& stop) {
  out.set_size(0);
  const auto grow = [&](std::size_t size, std::size_t kept) {
    out.reserve(size, kept);
    return std::span<char>(out.data(), size);
  };
  auto got = read_whole(fd, max_bytes, stop, grow);
  if (got.failed()) return got.error();
  out.set_size(got.value());
  return {};
}

Result<void> read_bounded(int fd, std::uint64_t max_bytes, std::string& out, const std::stop_token& stop) {
  const auto grow = [&](std::size_t size, std::size_t) {
    if (out.capacity() < size) {
      out.reserve(size);
      if (size >= PREFAULT_BYTES) prefault_for_writing(out.data(), out.capacity());
    }
    out.resize(size);
    return std::span<char>(out);
  };
  auto got = read_whole(fd, max_bytes, stop, grow);
  if (got.failed()) {
    out.clear();
    return got.error();
  }
  out.resize(got.value());
  return {};
}

Error too_large(std::uint64_t max_bytes) {
  return Error{ErrorCode::too_large, "the note is larger than the limit of " + std::to_string(max_bytes) + " bytes"};
}

Result<Fd> open_note_file(const Vault& vault, std::string_view path, struct stat& st) {
  auto opened = open_note(vault, path, O_RDONLY | O_NONBLOCK);
  if (opened.failed()) return opened;
  if (::fstat(opened.value().get(), &st) != 0) return file_failure("cannot examine the note", errno);
  if (S_ISDIR(st.st_mode)) return Error{ErrorCode::bad_path, "the note path names a folder"};
  if (!S_ISREG(st.st_mode)) return Error{ErrorCode::not_found, "note not found"};
  return opened;
}

Result<void> read_note_file(int fd, std::uint64_t max_bytes, std::string& out, const std::stop_token& stop) {
  auto read = read_bounded(fd, max_bytes, out, stop);
  if (read.failed()) return read_failure(read.error(), max_bytes);
  return {};
}

std::string_view NoteText::lf_text() {
  if (shared_) {
    if (!shared_->has_cr) return shared_->bytes;
    own_.assign(shared_->bytes);
  }
  if (own_.size() > 0) own_.set_size(normalize_line_breaks(own_.data(), own_.size()));
  return own_.view();
}

std::string NoteText::take() && { return std::string(bytes()); }

Result<NoteText> read_note_text(const Vault& vault, std::string_view path, std::uint64_t max_bytes,
                                const std::stop_token& stop,
                                const std::function<Result<void>(std::uint64_t)>& reserve) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  const std::string note(path);
  const auto read_start = std::chrono::system_clock::now();
  struct stat st {};
  auto opened = open_uncached(vault, note, st);
  if (opened.failed()) return opened.error();
  const FileStamp stamp = FileStamp::of(st);
  NoteText text;
  if (vault.cache && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    text.shared_ = vault.cache->find(vault.id, note, stamp);
  }
  if (!text.shared_) {
    if (reserve && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
      if (auto room = reserve(static_cast<std::uint64_t>(st.st_size)); room.failed()) return room.error();
    }
    auto read = read_through(vault, note, opened.value().get(), stamp, read_start, true, max_bytes, text.own_,
                             text.shared_, stop);
    if (read.failed()) return read.error();
    if (text.shared_) text.own_.release();
  }
  if (text.shared_ ? !text.shared_->valid_utf8 : !text::is_valid_utf8(text.own_.view())) return not_utf8();
  return text;
}

Result<std::string> read_note(const Vault& vault, std::string_view path, std::uint64_t max_bytes,
                              const std::stop_token& stop) {
  auto text = read_note_text(vault, path, max_bytes, stop);
  if (text.failed()) return text.error();
  return std::move(text.value()).take();
}

std::optional<FileStamp> listed_status(int dir, const char* name, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  return FileStamp::of(st);
}

Result<void> load_listed_note(const Vault& vault, const std::string& path, std::uint64_t max_bytes, NoteText& text,
                              const std::stop_token& stop, bool* deferred) {
  text.shared_.reset();
  if (deferred != nullptr && !CacheFill::shared().running()) deferred = nullptr;
  // While the cache holds no note at all (the first search after a start)
  // none can be found in it, and a note small enough for the fill is left
  // to it, which asks for its listed status itself: the status is asked of
  // the opened file alone.
  const bool none_kept = deferred != nullptr && vault.cache && vault.cache->size() == 0;
  // Otherwise the status is asked for by the listed path: the listing has
  // just seen its folders as real folders, and a note is used only when its
  // status names the very file whose text was read before.
  std::optional<FileStamp> listed;
  if (vault.cache && !none_kept) {
    listed = listed_status(vault.dir.get(), path.c_str(), max_bytes);
    if (listed) {
      if (auto hit = vault.cache->find(vault.id, path, *listed)) {
        text.shared_ = std::move(hit);
        return {};
      }
    }
  }
  const auto read_start = std::chrono::system_clock::now();
  struct stat st {};
  auto opened = open_uncached(vault, path, st);
  if (opened.failed()) return opened.error();
  const FileStamp stamp = FileStamp::of(st);
  const bool for_fill = none_kept && static_cast<std::uint64_t>(stamp.size) < CacheFill::MOST_BYTES;
  // A larger note is kept now: its listed status is asked for after all.
  if (none_kept && !for_fill) listed = listed_status(vault.dir.get(), path.c_str(), max_bytes);
  // A search keeps only notes it will find again by their own status (not
  // through a symbolic link).
  return read_through(vault, path, opened.value().get(), stamp, read_start, for_fill || listed == stamp, max_bytes,
                      text.own_, text.shared_, stop, deferred, for_fill);
}

namespace {

// Reads the note at `path` of `vault` into its cache, as load_listed_note
// would keep it, unless the cache holds it already or does not take it.
void fill_note(const Vault& vault, const std::string& path, std::uint64_t max_bytes, const std::stop_token& stop) {
  const std::optional<FileStamp> listed = listed_status(vault.dir.get(), path.c_str(), max_bytes);
  if (!listed || !vault.cache->fits(path, static_cast<std::uint64_t>(listed->size)) ||
      vault.cache->find(vault.id, path, *listed)) {
    return;
  }
  const auto read_start = std::chrono::system_clock::now();
  struct stat st {};
  auto opened = open_uncached(vault, path, st);
  if (opened.failed()) return;
  const int fd = opened.value().get();
  const FileStamp stamp = FileStamp::of(st);
  if (!(*listed == stamp) || !may_keep(vault, fd, stamp, read_start, max_bytes)) return;
  ArenaText room = vault.cache->room_for(vault.id, path, stamp, read_start);
  if (!room) return;
  ReadBuffer own;
  std::shared_ptr<const CachedNote> shared;
  (void)read_into_cache(vault, path, fd, stamp, room, own, shared, stop);
}

// The fill's thread runs below the requests' threads, for the processor and
// the disk: on a busy machine it takes a small share, and on an idle one it
// runs at full speed. (The system's idle class would wait for every other
// process of the machine, and leave the cache empty while the machine is
// busy.) Each is a hint: where the system refuses, the thread runs as any
// other.
constexpr int FILL_NICE = 10;

void lower_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), FILL_NICE);
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_BE_NR - 1));
}

// A copy of `vault` with its folder opened anew, which the fill holds while
// the server may replace the vault; null when no descriptor is left.
std::shared_ptr<const Vault> fill_copy(const Vault& vault) {
  auto copy = std::make_shared<Vault>();
  copy->dir = Fd(::fcntl(vault.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy->dir) return nullptr;
  copy->id = vault.id;
  copy->name = vault.name;
  copy->path = vault.path;
  copy->device = vault.device;
  copy->inode = vault.inode;
  copy->cache = vault.cache;
  return copy;
}

}  // namespace

CacheFill& CacheFill::shared() {
  static CacheFill fill;
  return fill;
}

void CacheFill::start() {
  if (thread_.joinable()) return;
  try {
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  } catch (const std::system_error&) {
    return;
  }
  running_.store(true, std::memory_order_relaxed);
}

void CacheFill::stop() {
  running_.store(false, std::memory_order_relaxed);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::deque<Batch> dropped;
  const std::lock_guard lock(mutex_);
  dropped.swap(batches_);
  queued_ = 0;
  changed_.notify_all();
}

bool CacheFill::queue(const Vault& vault, std::vector<std::string> paths, std::uint64_t max_bytes) {
  if (paths.empty()) return true;
  if (!running() || !vault.cache) return false;
  std::shared_ptr<const Vault> copy = fill_copy(vault);
  if (!copy) return false;
  const std::lock_guard lock(mutex_);
  if (!running() || queued_ >= MOST_QUEUED) return false;
  // What does not fit is left to a later search.
  if (paths.size() > MOST_QUEUED - queued_) paths.resize(MOST_QUEUED - queued_);
  queued_ += paths.size();
  batches_.push_back({std::move(copy), std::move(paths), max_bytes});
  changed_.notify_all();
  return true;
}

void CacheFill::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_ == 0 || !running(); });
}

void CacheFill::run(const std::stop_token& stop) {
  lower_priority();
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return !batches_.empty(); })) {
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    lock.unlock();
    for (const std::string& path : batch.paths) {
      if (stop.stop_requested()) break;
      try {
        fill_note(*batch.vault, path, batch.max_bytes, stop);
      } catch (const std::exception&) {
        // Out of memory for this note: it is left to the searches.
      }
    }
    const std::size_t done = batch.paths.size();
    batch = {};
    lock.lock();
    queued_ -= done;
    changed_.notify_all();
  }
}

std::shared_ptr<const Result<NoteLinks>> parsed_links(const NoteText& text, const std::stop_token& stop) {
  if (const CachedNote* note = text.cached()) {
    return note->links.get([&] { return parse_note_links(note->bytes, stop); });
  }
  return std::make_shared<const Result<NoteLinks>>(parse_note_links(text.own_.view(), stop));
}

namespace {

// The cache's note at `path` of `vault` when it is still the note on disk
// and holds `text`.
std::shared_ptr<const CachedNote> kept_text(const Vault& vault, std::string_view path, std::string_view text) {
  if (!vault.cache || note_path_problem(path)) return nullptr;
  const std::string note(path);
  struct stat st {};
  if (::fstatat(vault.dir.get(), note.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != text.size()) {
    return nullptr;
  }
  auto hit = vault.cache->find(vault.id, note, FileStamp::of(st));
  if (!hit || hit->bytes != text) return nullptr;
  return hit;
}

}  // namespace

std::shared_ptr<const Result<NoteLinks>> note_links(const Vault& vault, std::string_view path, std::string_view text,
                                                    const std::stop_token& stop) {
  if (auto note = kept_text(vault, path, text)) {
    return note->links.get([&] { return parse_note_links(note->bytes, stop); });
  }
  return std::make_shared<const Result<NoteLinks>>(parse_note_links(text, stop));
}

std::shared_ptr<const Result<std::vector<Heading>>> note_headings(const Vault& vault, std::string_view path,
                                                                  std::string_view text, const std::stop_token& stop) {
  if (auto note = kept_text(vault, path, text)) {
    return note->headings.get([&] { return outline(note->bytes, stop); });
  }
  return OutlineMemo::shared().headings(text, stop);
}

std::shared_ptr<const Result<std::vector<Heading>>> note_headings(const NoteText& text, const std::stop_token& stop) {
  if (const CachedNote* note = text.cached()) {
    return note->headings.get([&] { return outline(note->bytes, stop); });
  }
  return OutlineMemo::shared().headings(text.bytes(), stop);
}

}  // namespace ledrix::headless
