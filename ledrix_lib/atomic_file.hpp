#pragma once

// Replacing a file so that readers see the old text or the new, never a part:
// the new text goes to a temporary file beside the target, relative to a
// descriptor of their directory, is flushed to disk and then renamed over the
// target; the directory is flushed after the rename. A temporary file that is
// not put in place is removed.

#include <string>
#include <string_view>
#include <variant>

#include "ledrix_lib/fd.hpp"

namespace ledrix::atomic_file {

class Temporary {
 public:
  // Creates `name` in the directory `dir` (which must outlive the result),
  // failing when anything is there already (EEXIST) and never through a
  // symbolic link. The file gets `mode` less the file-creation mask (a
  // caller that needs the exact mode sets it on fd()). The error is an errno.
  static std::variant<Temporary, int> create(int dir, std::string name, unsigned mode);

  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  const std::string& name() const { return name_; }
  int fd() const { return file_.get(); }

  // Writes all of `content`, flushes it to disk and closes the file.
  // Returns 0 or the errno of the failure.
  [[nodiscard]] int finish(std::string_view content);

  // Renames the finished file to `target` in the same directory, replacing
  // what is there, or with `no_replace` failing with EEXIST when anything is
  // (by a hard link where the file system has no such rename), then flushes
  // the directory. Returns 0 or the errno of the failure.
  [[nodiscard]] int place(const std::string& target, bool no_replace);

  // The caller has moved the file away itself: nothing to remove.
  void keep() { kept_ = true; }

 private:
  Temporary(int dir, std::string name, Fd file) : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}

  int dir_ = -1;
  std::string name_;
  Fd file_;
  bool kept_ = false;
};

}  // namespace ledrix::atomic_file
