#include "ledrix_lib/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ledrix_lib/platform.hpp"

namespace ledrix::atomic_file {

std::variant<Temporary, int> Temporary::create(int dir, std::string name, unsigned mode) {
  Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!file) return errno;
  return Temporary(dir, std::move(name), std::move(file));
}

Temporary::Temporary(Temporary&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

Temporary::~Temporary() {
  file_.reset();
  if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
}

int Temporary::finish(std::string_view content) {
  if (const int err = platform::write_all(file_.get(), content); err != 0) return err;
  if (::fsync(file_.get()) != 0) return errno;
  return file_.close();
}

int Temporary::place(const std::string& target, bool no_replace) {
  if (!no_replace) {
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return errno;
  } else if (::renameat2(dir_, name_.c_str(), dir_, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either, and
    // the temporary name goes when this object does.
    if (::linkat(dir_, name_.c_str(), dir_, target.c_str(), 0) != 0) return errno;
    ::fsync(dir_);
    return 0;
  }
  kept_ = true;
  ::fsync(dir_);
  return 0;
}

}  // namespace ledrix::atomic_file
