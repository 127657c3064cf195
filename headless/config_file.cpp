/*
 * Turns a configuration file into the command-line options it stands for and puts them into the
 * argument list. expand_config_option finds "--config FILE", read_config loads the text within a
 * size limit, and config_arguments passes the lines one at a time to take_line, which gathers them
 * in a Settings. Options are written out only after the last line has been taken, so one bad line
 * yields an error and no options. Errors gain context on the way up: take_line speaks of the line
 * alone, and config_arguments puts the file and line number in front.
 */
#include "headless/config_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "headless/options.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

// A string of blanks gives an empty view. Otherwise the second search cannot fail, as the first
// one found a character to keep. The result points into `s` and must not outlive the text behind
// it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The value without its comment: a "#" at the start of the value or after a
// space or tab begins one; any other "#" is part of the value.
std::string_view without_comment(std::string_view value) {
  // For "/a#b # c" the "#" at 2 follows a letter and stays, while the one at 5 follows a space and
  // cuts the value to "/a#b".
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) return trim(value.substr(0, i));
  }
  return value;
}

// The home directory of the user `name` in the account database.
Result<std::filesystem::path> home_of_user(const std::string& name) {
  // The strings of `entry` lie in this buffer, so it has to live until the path is copied out of
  // pw_dir. On ERANGE it doubles, up to 1 MiB, after which ERANGE is reported like other errors.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwnam_r returns its error code instead of setting errno. An unknown user may come back as
    // success with `found` null, hence the separate test below.
    if (rc != 0) return Error{"cannot look up the user " + name + ": " + platform::os_error_text(rc)};
    if (found == nullptr) return Error{"there is no user " + name};
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/')
      return Error{"the user " + name + " has no home directory"};
    return std::filesystem::path(found->pw_dir);
  }
}

// The folder of a "vault" line: "~" and "~/..." below `home`, "~user" and
// "~user/..." below that user's home, a relative one beside the file.
Result<std::string> vault_folder(std::string_view value, const std::filesystem::path& file,
                                 const std::optional<std::filesystem::path>& home) {
  // Also reached by a line such as "vault = # notes", whose value is nothing but a comment.
  if (value.empty()) return Error{"vault needs a folder"};
  if (!value.starts_with('~')) {
    std::filesystem::path folder = value;
    // With the file "conf/a.conf", "Notes" becomes "conf/Notes". A bare file name has no parent
    // path, so the folder stays relative.
    if (folder.is_relative() && file.has_parent_path()) folder = file.parent_path() / folder;
    return folder.native();
  }
  // Without a "/" the whole value is the user part. "~ann/Notes" gives slash 4 and the user "ann";
  // "~" gives slash 1 and an empty user, which means `home`.
  const std::size_t slash = std::min(value.find('/'), value.size());
  const std::string user(value.substr(1, slash - 1));
  std::filesystem::path folder;
  if (user.empty()) {
    if (!home) return Error{"could not resolve the home directory for " + std::string(value)};
    folder = *home;
  } else {
    auto found = home_of_user(user);
    if (found.failed()) return Error{found.error().message + " (for " + std::string(value) + ")"};
    folder = std::move(found.value());
  }
  // Skipped for "~" and "~/", which have nothing after the slash, so the home directory is
  // returned as it is.
  if (slash + 1 < value.size()) folder /= std::filesystem::path(value.substr(slash + 1));
  return folder.native();
}

// What the lines of a file have said so far.
struct Settings {
  // Vaults add up, one for each line. The two optionals stay empty until their key is seen, which
  // is how take_line notices a key given twice, even when both values are the same.
  std::vector<std::string> vaults;
  std::optional<bool> write;
  std::optional<std::string> port;
};

// Takes one "key = value" line (trimmed, neither blank nor a comment) into
// `settings`; the error is about the line alone.
Result<void> take_line(std::string_view line, const std::filesystem::path& file,
                       const std::optional<std::filesystem::path>& home, Settings& settings) {
  // The first "=" splits the line, so a folder name may hold others: "vault = /a=b" has the value
  // "/a=b".
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return Error{"expected \"key = value\", got \"" + std::string(line) + "\""};
  const std::string_view key = trim(line.substr(0, equals));
  // Trimmed beforehand because without_comment hands back a value that has no comment just as it
  // came.
  const std::string_view value = without_comment(trim(line.substr(equals + 1)));

  if (key == "vault") {
    auto folder = vault_folder(value, file, home);
    if (folder.failed()) return folder.error();
    settings.vaults.push_back(std::move(folder.value()));
  } else if (key == "write") {
    if (settings.write) return Error{"write is given twice"};
    if (value != "yes" && value != "no") return Error{"write must be yes or no, got \"" + std::string(value) + "\""};
    settings.write = value == "yes";
  } else if (key == "port") {
    if (settings.port) return Error{"port is given twice"};
    unsigned n = 0;
    // from_chars accepts no leading space or sign here and stops at the first character that is no
    // digit, so the test of r.ptr is what refuses "80x".
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n > 65535) {
      return Error{"port must be a number from 0 to 65535, got \"" + std::string(value) + "\""};
    }
    // Written again from the number, which drops leading zeros: "0080" becomes "80".
    settings.port = std::to_string(n);
  } else {
    return Error{"unknown key \"" + std::string(key) + "\" (the keys are vault, write and port)"};
  }
  return {};
}

Result<std::string> read_config(const std::filesystem::path& file) {
  // O_NONBLOCK: a named pipe in place of the file must not hang the start.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      return Error{file.native() +
                   " does not exist: create it with a line \"vault = FOLDER\" for each folder to serve"};
    }
    return Error{"cannot read " + file.native() + ": " + platform::os_error_text(errno)};
  }
  struct stat st {};
  // Type and size are asked of the open descriptor, so they describe the same file that is read
  // below, even if the name is given to another one meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error{"cannot read " + file.native() + ": " + platform::os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"cannot read " + file.native() + ": not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > MAX_CONFIG_BYTES) {
    return Error{file.native() + " is larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes"};
  }
  std::string text;
  if (auto read = platform::read_all(fd.get(), text); read.failed()) {
    return Error{"cannot read " + file.native() + ": " + read.error().message};
  }
  // The file may have grown between the size check and the read.
  if (text.size() > MAX_CONFIG_BYTES) {
    return Error{file.native() + " is larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes"};
  }
  return text;
}

}  // namespace

Result<std::vector<std::string>> config_arguments(std::string_view text, const std::filesystem::path& file,
                                                  const std::optional<std::filesystem::path>& home) {
  Settings settings;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Removes the line with its newline. A last line without one is still taken, and a newline at
    // the end of the text starts no further line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    Result<void> taken;
    // Tested before comments are recognised, so a NUL byte is refused in a comment line too.
    if (line.find('\0') != std::string_view::npos) {
      taken = Error{"the line holds a NUL byte"};
    } else if (line = trim(line); !line.empty() && line.front() != '#') {
      taken = take_line(line, file, home, settings);
    }
    // `taken` starts as success, so blank and comment lines pass; they still count in `number`.
    if (taken.failed()) return Error{file.native() + ":" + std::to_string(number) + ": " + taken.error().message};
  }
  if (settings.vaults.empty()) {
    return Error{file.native() + " names no folder to serve: add a line \"vault = FOLDER\""};
  }

  // The vaults keep the order of their lines, but "--write" and "--port" follow them wherever
  // their lines stood.
  std::vector<std::string> args;
  for (std::string& folder : settings.vaults) {
    args.emplace_back("--vault");
    args.push_back(std::move(folder));
  }
  // "write = no" adds no option, the same as having no such line.
  if (settings.write.value_or(false)) args.emplace_back("--write");
  if (settings.port) {
    args.emplace_back("--port");
    args.push_back(std::move(*settings.port));
  }
  return args;
}

Result<std::vector<std::string>> expand_config_option(const std::vector<std::string>& args) {
  std::optional<std::size_t> at;
  bool text_only = false;
  // Values of other options are stepped over, so in "--vault --config" the second word is the
  // vault's value and not a request for a file. The scan goes on after a text-only option, since a
  // later "--config" must still be found and removed.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config") {
      if (i + 1 == args.size()) return Error{"--config requires a value"};
      if (at) return Error{"--config is given twice"};
      // Keeps the position of "--config" and steps over its value, which the check above has shown
      // to exist.
      at = i++;
    } else if (asks_only_for_text(arg)) {
      text_only = true;
    } else if (arg.starts_with("--") && !is_switch(arg)) {
      ++i;  // the option's value, whatever it looks like
    }
  }
  if (!at) return args;

  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != *at && i != *at + 1) rest.push_back(args[i]);
  }
  // With --help or --version nothing is served, so the file does not have to
  // exist.
  if (text_only) return rest;

  const std::filesystem::path file = args[*at + 1];
  auto text = read_config(file);
  if (text.failed()) return text.error();
  // The home directory matters only to a vault of "~" or "~/...", so a file without one loads even
  // when there is none.
  auto expanded = config_arguments(text.value(), file, platform::home_directory());
  if (expanded.failed()) return expanded.error();
  auto& out = expanded.value();
  // For "--config f --write" and a file with "vault = /a" the result is "--vault /a --write".
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace ledrix::headless
