#pragma once

// The command line of ledrix-headless.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/limits.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// The text of --help, made from the table of options.
const std::string& usage_text();

// A note named by an editor-state option: a path in the vault given by the
// last --vault before the option.
struct NoteOption {
  std::size_t vault = 0;  // index into Options::vaults
  std::string path;
};

struct Options {
  bool help = false;
  bool version = false;
  std::vector<std::string> vaults;
  bool write = false;
  std::uint16_t port = 0;  // 0: any free port
  bool replace = false;    // start even when another live server owns the discovery file

  std::vector<NoteOption> tabs;
  std::optional<NoteOption> active;
  std::optional<NoteOption> unsaved;
  std::optional<std::string> unsaved_text;
  std::optional<std::string> select;

  ServerLimits limits;
  unsigned search_threads = 2;
  std::uint64_t max_note_bytes = std::uint64_t{256} << 20;
  std::chrono::seconds search_timeout{10};
  std::uint64_t cache_bytes = std::uint64_t{1} << 30;
};

// True when `arg` is an option that takes no value (--write, -h, ...).
bool is_switch(std::string_view arg);

// True when `arg` asks only for a text (--help, -h, --version), so that
// nothing is served.
bool asks_only_for_text(std::string_view arg);

// Parses the arguments after the program name; the error is one line.
Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace ledrix::headless
