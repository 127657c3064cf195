#include "ledrix_lib/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ledrix_lib/platform.hpp"

namespace ledrix::atomic_file {
namespace {

constexpr std::string_view PREFIX = ".ledrix-";
constexpr std::string_view SUFFIX = ".tmp";
constexpr std::size_t RANDOM_BYTES = 8;
constexpr std::size_t DIGITS = RANDOM_BYTES * 2;

// Names tried before create() gives up with EEXIST.
constexpr int ATTEMPTS = 16;

// A fresh name of the temporaries' form into `name`; the error is that of
// getrandom.
Result<void> random_name(std::string& name) {
  unsigned char bytes[RANDOM_BYTES];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  name.assign(PREFIX);
  for (const unsigned char b : bytes) {
    name += HEX[b >> 4];
    name += HEX[b & 15];
  }
  name += SUFFIX;
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` still leads to the open file `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// What locking a file just created under `name` came to.
enum class Claim {
  held,   // locked (or, where the file system has no locks, unlocked) and still named
  taken,  // a sweep got to it first: try another name
};

// A sweep may open the file between its creation and the lock: when the
// sweep holds the lock the file is about to go, and when the sweep has been
// and gone the name leads nowhere or elsewhere.
Claim claim(int dir, const std::string& name, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (still_named(dir, name, fd)) ::unlinkat(dir, name.c_str(), 0);
      return Claim::taken;
    }
    // No locks on this file system: a sweep cannot lock it either, and so
    // leaves it alone.
    return Claim::held;
  }
  return still_named(dir, name, fd) ? Claim::held : Claim::taken;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() != PREFIX.size() + DIGITS + SUFFIX.size()) return false;
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return false;
  for (const char c : name.substr(PREFIX.size(), DIGITS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Temporary> Temporary::create(int dir, unsigned mode, Mode how) {
  std::string name;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (auto named = random_name(name); named.failed()) return named.error();
    Fd file(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file) {
      if (errno == EEXIST) continue;
      return platform::os_error(errno);
    }
    if (claim(dir, name, file.get()) == Claim::taken) continue;
    Temporary temporary(dir, std::move(name), std::move(file));
    if (how == Mode::exact && ::fchmod(temporary.fd(), static_cast<mode_t>(mode)) != 0) {
      return platform::os_error(errno);
    }
    return temporary;
  }
  return platform::os_error(EEXIST);
}

Temporary::Temporary(Temporary&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

Temporary::~Temporary() {
  // Removed while still locked: a sweep never sees it unheld.
  if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
  file_.reset();
}

Result<void> Temporary::finish(std::string_view content) {
  if (auto written = platform::write_all(file_.get(), content); written.failed()) return written;
  // The file is on disk once this returns; it stays open to keep the lock
  // until the rename, and nothing is written through it afterwards.
  if (::fsync(file_.get()) != 0) return platform::os_error(errno);
  return {};
}

Result<void> Temporary::place(const std::string& target, Placement how) {
  if (how == Placement::replace) {
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return platform::os_error(errno);
  } else if (::renameat2(dir_, name_.c_str(), dir_, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return platform::os_error(errno);
    // A file system without the flag: a hard link never replaces either, and
    // the temporary name goes when this object does.
    if (::linkat(dir_, name_.c_str(), dir_, target.c_str(), 0) != 0) return platform::os_error(errno);
    ::fsync(dir_);
    return {};
  }
  kept_ = true;
  file_.reset();
  ::fsync(dir_);
  return {};
}

Result<void> Temporary::exchange(const std::string& target) {
  if (::renameat2(dir_, name_.c_str(), dir_, target.c_str(), RENAME_EXCHANGE) != 0) return platform::os_error(errno);
  return {};
}

bool remove_if_unheld(int dir, const std::string& name) {
  constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Any open file takes a lock; a temporary with the bits of a write-only
  // note opens for writing only.
  Fd file(::openat(dir, name.c_str(), O_RDONLY | FLAGS));
  if (!file && errno == EACCES) file.reset(::openat(dir, name.c_str(), O_WRONLY | FLAGS));
  if (!file) return false;
  struct stat held {};
  if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been given to a new file since it was opened.
  if (!still_named(dir, name, file.get())) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

}  // namespace ledrix::atomic_file
