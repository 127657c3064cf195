#include "headless/options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

namespace ledrix::headless {
namespace {

// One option's value while it is parsed: what every setter needs to store it
// or to refuse it in the one way options are refused.
struct Given {
  const std::string& name;
  const std::string& value;

  Error invalid() const { return Error{ErrorCode::bad_request, "invalid value for " + name + ": " + value}; }

  // A decimal number from `min` to `max`.
  template <class T>
  Result<void> number(T& out, T min, T max) const {
    T parsed{};
    const auto r = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (r.ec != std::errc() || r.ptr != value.data() + value.size() || parsed < min || parsed > max) return invalid();
    out = parsed;
    return {};
  }

  Result<void> seconds(std::chrono::seconds& out) const {
    long n = 0;
    if (auto r = number<long>(n, 1, 86400); r.failed()) return r;
    out = std::chrono::seconds(n);
    return {};
  }

  // A note in the vault of the last --vault so far.
  Result<void> note(const Options& o, NoteOption& out) const {
    if (o.vaults.empty()) return Error{ErrorCode::bad_request, name + " must follow the --vault it belongs to"};
    out = NoteOption{o.vaults.size() - 1, value};
    return {};
  }
};

using Setter = Result<void> (*)(Options&, const Given&);

// An option with a value has a setter; a switch names the flag it sets. A
// row with neither (--config) is taken out before the rest is parsed.
struct OptionRow {
  std::string_view heading;  // printed before the row: a section's title
  std::string_view name;
  std::string_view value;         // the value's name in the help; empty for a switch
  std::string_view help;          // lines of the help text, joined by line feeds
  Setter set = nullptr;           // an option with a value: checks and stores it
  bool Options::*flag = nullptr;  // a switch: the flag it sets
};

constexpr std::size_t MiB = std::size_t{1} << 20;

// Every option of the command line, in the order of --help.
constexpr OptionRow OPTIONS[] = {
    {"", "--vault", "DIR", "serve the folder DIR as a vault (repeatable)",
     [](Options& o, const Given& g) -> Result<void> {
       o.vaults.push_back(g.value);
       return {};
     }},
    {"", "--write", "", "allow /v1/write (create, update, append, edit-active)", nullptr, &Options::write},
    {"", "--port", "N", "listen on 127.0.0.1:N (default: a free port)",
     [](Options& o, const Given& g) { return g.number<std::uint16_t>(o.port, 0, 65535); }},
    {"", "--replace", "",
     "start even when another running Ledrix owns the\ndiscovery file (it then becomes unreachable)", nullptr,
     &Options::replace},
    {"", "--config", "FILE", "take --vault, --write and --port from FILE"},
    {"", "--help", "", "print this text", nullptr, &Options::help},
    {"", "--version", "", "print the version", nullptr, &Options::version},

    {"Editor state (a PATH is relative to the vault of the last --vault before it):", "--tab", "PATH",
     "open the note in a tab (repeatable)",
     [](Options& o, const Given& g) { return g.note(o, o.tabs.emplace_back()); }},
    {"", "--active", "PATH", "open the note in a tab and make it the active note",
     [](Options& o, const Given& g) { return g.note(o, o.active.emplace()); }},
    {"", "--unsaved", "PATH", "give the note (opened in a tab) an unsaved buffer",
     [](Options& o, const Given& g) { return g.note(o, o.unsaved.emplace()); }},
    {"", "--unsaved-text", "TEXT",
     "the unsaved buffer's text (default: the note's text\nfollowed by the line \"(unsaved edit)\")",
     [](Options& o, const Given& g) -> Result<void> {
       o.unsaved_text = g.value;
       return {};
     }},
    {"", "--select", "TEXT", "select the first occurrence of TEXT in the active note",
     [](Options& o, const Given& g) -> Result<void> {
       if (g.value.empty()) return Error{ErrorCode::bad_request, "--select needs a non-empty text"};
       o.select = g.value;
       return {};
     }},

    {"Limits:", "--max-head-bytes", "N", "largest request head, else 431 (default 65536)",
     [](Options& o, const Given& g) { return g.number<std::size_t>(o.limits.max_head_bytes, 1024, 1024 * MiB); }},
    {"", "--max-body-bytes", "N", "largest request body, else 413 (default 268435456)",
     [](Options& o, const Given& g) { return g.number<std::size_t>(o.limits.max_body_bytes, 0, MiB * MiB); }},
    {"", "--max-connections", "N",
     "open connections at once (default 64); when full,\nthe oldest one yet to send a valid request gives\n"
     "way, else the newcomer gets 503",
     [](Options& o, const Given& g) { return g.number<std::size_t>(o.limits.max_connections, 1, 100000); }},
    {"", "--head-timeout", "S",
     "seconds to receive a request head, and idle time\nallowed between requests (default 10)",
     [](Options& o, const Given& g) { return g.seconds(o.limits.head_timeout); }},
    {"", "--body-timeout", "S", "seconds to receive a request body or send a reply\n(default 120)",
     [](Options& o, const Given& g) { return g.seconds(o.limits.body_timeout); }},
    {"", "--search-threads", "N", "threads one search may use (default: the CPU count,\nat most 8)",
     [](Options& o, const Given& g) { return g.number<unsigned>(o.search_threads, 1, 64); }},
    {"", "--max-note-bytes", "N", "largest note one request reads or writes\n(default 268435456)",
     [](Options& o, const Given& g) { return g.number<std::uint64_t>(o.max_note_bytes, 1, MiB * MiB); }},
    {"", "--search-timeout", "S", "seconds one search may take before it is given up\n(default 10)",
     [](Options& o, const Given& g) { return g.seconds(o.search_timeout); }},
    {"", "--max-memory-bytes", "N",
     "memory that request bodies and unsent replies may\nhold at once, all clients together; beyond it 503\n"
     "(default 1073741824)",
     [](Options& o, const Given& g) {
       return g.number<std::uint64_t>(o.limits.max_memory_bytes, 65536, std::uint64_t{16} * MiB * MiB);
     }},
    {"", "--cache-bytes", "N",
     "note texts and folder listings kept in memory\nbetween requests; notes beyond it are read from\ndisk, 0 keeps "
     "none\n"
     "(default 1073741824)",
     [](Options& o, const Given& g) {
       return g.number<std::uint64_t>(o.cache_bytes, 0, std::uint64_t{16} * MiB * MiB);
     }},
};

const OptionRow* find_option(std::string_view name) {
  if (name == "-h") name = "--help";  // the one short name
  for (const OptionRow& row : OPTIONS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Each row as "  --name VALUE" padded to the help column, then its help
// lines, the later ones indented to that column; a blank line before each
// section.
std::string make_usage_text() {
  constexpr std::size_t COLUMN = 25;
  std::string out =
      "usage: ledrix-headless --vault DIR [--vault DIR ...] [--write] [--port N] [options]\n"
      "\n"
      "Serves folders of Markdown notes as vaults over the loopback agent API that the\n"
      "ledrix command talks to, and writes the discovery file the command reads.\n"
      "\n";
  for (const OptionRow& row : OPTIONS) {
    if (!row.heading.empty()) out.append("\n").append(row.heading).append("\n");
    std::string line = "  " + std::string(row.name);
    if (!row.value.empty()) line.append(" ").append(row.value);
    line.resize(std::max(line.size() + 1, COLUMN), ' ');
    for (char c : row.help) line += c == '\n' ? "\n" + std::string(COLUMN, ' ') : std::string(1, c);
    out.append(line).append("\n");
  }
  out += "\nStop it with SIGINT or SIGTERM; the discovery file is removed then.\n";
  return out;
}

// The checks that concern several options together.
Result<void> check_together(const Options& o) {
  if (o.vaults.empty()) return Error{ErrorCode::bad_request, "at least one --vault DIR is required (see --help)"};
  if (o.unsaved_text && !o.unsaved) return Error{ErrorCode::bad_request, "--unsaved-text needs --unsaved"};
  if (o.select && !o.active) return Error{ErrorCode::bad_request, "--select needs --active"};
  return {};
}

}  // namespace

bool is_switch(std::string_view arg) {
  const OptionRow* row = find_option(arg);
  return row != nullptr && row->flag != nullptr;
}

bool asks_only_for_text(std::string_view arg) {
  const OptionRow* row = find_option(arg);
  return row != nullptr && (row->flag == &Options::help || row->flag == &Options::version);
}

const std::string& usage_text() {
  static const std::string text = make_usage_text();
  return text;
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  const unsigned cpus = std::thread::hardware_concurrency();
  o.search_threads = cpus == 0 ? 2 : (cpus > 8 ? 8 : cpus);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptionRow* row = find_option(arg);
    if (row != nullptr && row->flag != nullptr) {
      o.*row->flag = true;
      // What is asked for then is only a text: the rest is not looked at.
      if (o.help || o.version) return o;
      continue;
    }
    if (row == nullptr || row->set == nullptr)
      return Error{ErrorCode::bad_request, "unknown option " + arg + " (see --help)"};
    if (i + 1 == args.size()) return Error{ErrorCode::bad_request, arg + " requires a value"};
    if (auto set = row->set(o, Given{arg, args[++i]}); set.failed()) return set.error();
  }
  if (auto checked = check_together(o); checked.failed()) return checked.error();
  return o;
}

}  // namespace ledrix::headless
