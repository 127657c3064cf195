#pragma once

// Thin wrappers over the operating system that several modules share: the
// home and per-user configuration directories, error texts, and writing a
// whole text to a standard stream.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

// Writes all of `text` to the descriptor, retrying short writes and EINTR;
// on a non-blocking descriptor it waits for room. Returns 0 on success, else
// the errno of the failure.
int write_all(int fd, std::string_view text);

// Reads the descriptor to its end into `out`; on a non-blocking descriptor
// it waits for data. Returns 0 or the errno.
int read_all(int fd, std::string& out);

}  // namespace ledrix::platform
