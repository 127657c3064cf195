#pragma once

// Replacing a file so that readers see the old text or the new, never a part.
// Every such write of the three programs (notes, the skill installer, the
// discovery file) goes the same way: the new text goes to a temporary file
// beside the target, relative to a descriptor of their directory, is flushed
// to disk and then renamed to the target; the directory is flushed after the
// rename. A temporary file that is not put in place is removed.
//
// Temporary files are named ".ledrix-", 16 lower-case hex digits, ".tmp":
// hidden, never a note's name, and told apart by is_temporary_name. The
// writer holds an exclusive flock on its temporary from its creation until
// the rename or its removal, so that a sweep of leftovers
// (remove_if_unheld) spares a temporary that another writer, another process
// included, is still working on.

#include <string>
#include <string_view>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::atomic_file {

// True for a name of the exact form the temporaries have.
bool is_temporary_name(std::string_view name);

// How create() applies the mode it is given.
enum class Mode {
  less_umask,  // as open(2) does: the bits less the file-creation mask
  exact,       // the bits as given, whatever the mask
};

// How place() puts a finished temporary at its target.
enum class Placement {
  // Renamed over whatever is at the target.
  replace,
  // Never replaces anything: a conflict (EEXIST) when something has the
  // target's name.
  // Where the file system has no such rename, by a hard link, and the
  // temporary name goes when the object does.
  no_replace,
};

class Temporary {
 public:
  // Creates a temporary file under a fresh random name in the directory
  // `dir` (which must outlive the result), never through a symbolic link,
  // and locks it. Errors are platform::os_error of the failure (that of
  // EEXIST, a conflict, when no free name was found).
  static Result<Temporary> create(int dir, unsigned mode, Mode how = Mode::less_umask);

  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  const std::string& name() const { return name_; }
  int fd() const { return file_.get(); }

  // Writes all of `content` and flushes it to disk. The file stays open,
  // and locked, until it is placed or removed. The error is
  // platform::os_error of the failure, as for the calls below.
  Result<void> finish(std::string_view content);

  // Renames the finished file to `target` in the same directory as
  // `how` says, then flushes the directory.
  Result<void> place(const std::string& target, Placement how);

  // Exchanges the finished file and the file at `target` atomically
  // (RENAME_EXCHANGE): the target's old file then has the temporary's name
  // and is removed with it, unless a second exchange puts it back. The
  // error of ENOENT (not_found) when nothing is at the target, of EINVAL or
  // ENOSYS where the file system cannot exchange.
  Result<void> exchange(const std::string& target);

 private:
  Temporary(int dir, std::string name, Fd file) : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}

  int dir_ = -1;
  std::string name_;
  Fd file_;
  bool kept_ = false;
};

// Removes the temporary file `name` in the directory `dir` when it is a
// regular file that no writer holds: one whose lock cannot be taken at once
// is left, as is one that cannot be opened to try. True when it was removed.
bool remove_if_unheld(int dir, const std::string& name);

}  // namespace ledrix::atomic_file
