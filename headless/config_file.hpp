#pragma once

// The configuration file of ledrix-headless (`--config FILE`), which the
// systemd user unit starts it with. A small line-based format:
//
//   # comment
//   vault = ~/Notes          one line per folder to serve, at least one
//   write = no   # or yes    yes or no (default no)
//   port = 0                 0 to 65535; 0 or no line: any free port
//
// Keys are lower case; the value is the rest of the line after "=", without
// the spaces and tabs around it and without a comment: a "#" that begins the
// value or follows a space or tab starts one ("/a#b" is a folder name). A
// vault of "~" or starting with "~/" is below the home directory, one of
// "~user" or "~user/..." below that user's; a relative one is relative to
// the folder that holds the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// The largest configuration file read; it holds a few short lines.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;

// The command-line options that the text of `file` stands for, in the order
// of its lines: "--vault DIR" for each vault, then "--write" and "--port N"
// when given. `home` expands "~", the account database "~user"; an error
// names the file and the line.
Result<std::vector<std::string>> config_arguments(std::string_view text, const std::filesystem::path& file,
                                                  const std::optional<std::filesystem::path>& home);

// The command line with "--config FILE" replaced by the options the file
// gives, placed first so that the other options on the command line come
// after them. Without "--config" the arguments come back unchanged. A missing
// file is an error that names the file to create.
Result<std::vector<std::string>> expand_config_option(const std::vector<std::string>& args);

}  // namespace ledrix::headless
