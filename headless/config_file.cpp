#include "headless/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The options of ledrix-headless that take no value; every other option
// takes the argument after it.
bool is_switch(std::string_view arg) {
  return arg == "--write" || arg == "--replace" || arg == "--help" || arg == "-h";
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
  if (::fstat(fd.get(), &st) != 0) return Error{"cannot read " + file.native() + ": " + platform::os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"cannot read " + file.native() + ": not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > MAX_CONFIG_BYTES) {
    return Error{file.native() + " is larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes"};
  }
  std::string text;
  if (const int error = platform::read_all(fd.get(), text); error != 0) {
    return Error{"cannot read " + file.native() + ": " + platform::os_error_text(error)};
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
  std::vector<std::string> vaults;
  std::optional<bool> write;
  std::optional<std::string> port;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto fail = [&](const std::string& what) {
      return Error{file.native() + ":" + std::to_string(number) + ": " + what};
    };
    if (line.find('\0') != std::string_view::npos) return fail("the line holds a NUL byte");
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("expected \"key = value\", got \"" + std::string(line) + "\"");
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));

    if (key == "vault") {
      if (value.empty()) return fail("vault needs a folder");
      std::filesystem::path folder;
      if (value == "~" || value.starts_with("~/")) {
        if (!home) return fail("could not resolve the home directory for " + std::string(value));
        folder = *home;
        if (value.size() > 2) folder /= std::filesystem::path(value.substr(2));
      } else {
        folder = value;
        if (folder.is_relative() && file.has_parent_path()) folder = file.parent_path() / folder;
      }
      vaults.push_back(folder.native());
    } else if (key == "write") {
      if (write) return fail("write is given twice");
      if (value != "yes" && value != "no") return fail("write must be yes or no, got \"" + std::string(value) + "\"");
      write = value == "yes";
    } else if (key == "port") {
      if (port) return fail("port is given twice");
      unsigned n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n > 65535) {
        return fail("port must be a number from 0 to 65535, got \"" + std::string(value) + "\"");
      }
      port = std::to_string(n);
    } else {
      return fail("unknown key \"" + std::string(key) + "\" (the keys are vault, write and port)");
    }
  }
  if (vaults.empty()) return Error{file.native() + " names no folder to serve: add a line \"vault = FOLDER\""};

  std::vector<std::string> args;
  for (std::string& folder : vaults) {
    args.emplace_back("--vault");
    args.push_back(std::move(folder));
  }
  if (write.value_or(false)) args.emplace_back("--write");
  if (port) {
    args.emplace_back("--port");
    args.push_back(std::move(*port));
  }
  return args;
}

Result<std::vector<std::string>> expand_config_option(const std::vector<std::string>& args) {
  std::optional<std::size_t> at;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config") {
      if (i + 1 == args.size()) return Error{"--config requires a value"};
      if (at) return Error{"--config is given twice"};
      at = i++;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg.starts_with("--") && !is_switch(arg)) {
      ++i;  // the option's value, whatever it looks like
    }
  }
  if (!at) return args;

  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != *at && i != *at + 1) rest.push_back(args[i]);
  }
  // With --help nothing is served, so the file does not have to exist.
  if (help) return rest;

  const std::filesystem::path file = args[*at + 1];
  auto text = read_config(file);
  if (auto* e = std::get_if<Error>(&text)) return *e;
  auto expanded = config_arguments(std::get<std::string>(text), file, platform::home_directory());
  if (auto* e = std::get_if<Error>(&expanded)) return *e;
  auto& out = std::get<std::vector<std::string>>(expanded);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace ledrix::headless
