#pragma once

// Thin wrappers over the operating system that several modules share: the
// home and per-user configuration directories, error texts, and writing a
// whole text to a standard stream.

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ledrix_lib/result.hpp"

namespace ledrix::platform {

// The user's home directory: $HOME when it is set and not empty, otherwise the
// home directory of the current user id in the account database. No value when
// neither gives a non-empty directory.
std::optional<std::filesystem::path> home_directory();

// The home directory of `uid` in an account file of the passwd format, read
// without NSS. No value when it has no entry for `uid` or the entry's home
// directory is empty.
std::optional<std::filesystem::path> home_in_account_file(const std::filesystem::path& file, uid_t uid);

// The per-user directory below which the desktop app keeps its own folder
// (named by the application identifier). On macOS "Library/Application
// Support" below the home directory; elsewhere $XDG_CONFIG_HOME when it is an
// absolute path, else ".config" below the home directory.
std::optional<std::filesystem::path> user_config_directory();

// `dir` followed by the relative `names`, the path `dir / names...` gives,
// built as text and split into its components once, rather than once more
// for every name.
std::filesystem::path joined(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

// "{system message} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The kind of failure that an errno of a file-system call is: not_found for
// something missing, conflict for a name that is taken, bad_path or
// outside_vault for a name the file system refuses, forbidden for missing
// permission or a read-only file system, too_large, no_space for a full
// disk, unavailable for a process out of descriptors or memory; else io.
ErrorCode os_error_code(int error_number);

// The Error of a failed system call: the kind os_error_code gives and
// os_error_text as its message. The one place an errno becomes an Error.
Error os_error(int error_number);

// Whether `error` is the one os_error(error_number) makes: for a caller that
// must tell apart errors of one kind (EPERM from EACCES, say).
bool is_os_error(const Error& error, int error_number);

// A point in time by which a wait must end; NO_DEADLINE waits for ever.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), going on after
// a signal. 0 when it is, ETIMEDOUT once `deadline` has passed, else the
// errno of the failed poll. It answers in errno, as the system calls that
// retry_io wraps do, so that retry_io can hand its errno on unchanged.
int wait_until_ready(int fd, short events, Deadline deadline = NO_DEADLINE);

// Makes one read or write on `fd` as `call` does it (a count, or -1 and
// errno), called again after a signal interrupted it, and after the
// descriptor was not ready once it is (waiting until `deadline`). Gives what
// the last call gave: a count, or -1 with errno telling why (ETIMEDOUT when
// the wait ran out of time). The one retry loop of every read and write.
template <class Call>
ssize_t retry_io(int fd, short events, Call&& call, Deadline deadline = NO_DEADLINE) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return -1;
    if (const int waited = wait_until_ready(fd, events, deadline); waited != 0) {
      errno = waited;
      return -1;
    }
  }
}

// Writes all of `text` to the descriptor, retrying short writes and EINTR;
// on a non-blocking descriptor it waits for room. The error is os_error of
// the failure.
Result<void> write_all(int fd, std::string_view text);

// Reads the descriptor to its end into `out`; on a non-blocking descriptor
// it waits for data. The error is os_error of the failure.
Result<void> read_all(int fd, std::string& out);

}  // namespace ledrix::platform
