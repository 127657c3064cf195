#include "headless/options.hpp"

#include <charconv>
#include <thread>

namespace ledrix::headless {

const char USAGE_TEXT[] =
    "usage: ledrix-headless --vault DIR [--vault DIR ...] [--write] [--port N] [options]\n"
    "\n"
    "Serves folders of Markdown notes as vaults over the loopback agent API that the\n"
    "ledrix command talks to, and writes the discovery file the command reads.\n"
    "\n"
    "  --vault DIR            serve the folder DIR as a vault (repeatable)\n"
    "  --write                allow /v1/write (create, update, append, edit-active)\n"
    "  --port N               listen on 127.0.0.1:N (default: a free port)\n"
    "  --replace              start even when another running Ledrix owns the\n"
    "                         discovery file (it then becomes unreachable)\n"
    "  --config FILE          take --vault, --write and --port from FILE\n"
    "  --help                 print this text\n"
    "\n"
    "Editor state (a PATH is relative to the vault of the last --vault before it):\n"
    "  --tab PATH             open the note in a tab (repeatable)\n"
    "  --active PATH          open the note in a tab and make it the active note\n"
    "  --unsaved PATH         give the note (opened in a tab) an unsaved buffer\n"
    "  --unsaved-text TEXT    the unsaved buffer's text (default: the note's text\n"
    "                         followed by the line \"(unsaved edit)\")\n"
    "  --select TEXT          select the first occurrence of TEXT in the active note\n"
    "\n"
    "Limits:\n"
    "  --max-head-bytes N     largest request head, else 431 (default 65536)\n"
    "  --max-body-bytes N     largest request body, else 413 (default 268435456)\n"
    "  --max-connections N    open connections at once (default 64); when full,\n"
    "                         the oldest one yet to send a valid request gives\n"
    "                         way, else the newcomer gets 503\n"
    "  --head-timeout S       seconds to receive a request head, and idle time\n"
    "                         allowed between requests (default 10)\n"
    "  --body-timeout S       seconds to receive a request body or send a reply\n"
    "                         (default 120)\n"
    "  --search-threads N     threads one search may use (default: the CPU count,\n"
    "                         at most 8)\n"
    "  --max-note-bytes N     largest note one request reads or writes\n"
    "                         (default 268435456)\n"
    "  --search-timeout S     seconds one search may take before it is given up\n"
    "                         (default 10)\n"
    "  --max-memory-bytes N   memory that request bodies and unsent replies may\n"
    "                         hold at once, all clients together; beyond it 503\n"
    "                         (default 1073741824)\n"
    "  --cache-bytes N        note texts kept in memory between requests; notes\n"
    "                         beyond it are read from disk, 0 keeps none\n"
    "                         (default 1073741824)\n"
    "\n"
    "Stop it with SIGINT or SIGTERM; the discovery file is removed then.\n";

namespace {

template <class T>
bool parse_number(const std::string& text, T& out, T min, T max) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  const unsigned cpus = std::thread::hardware_concurrency();
  o.search_threads = cpus == 0 ? 2 : (cpus > 8 ? 8 : cpus);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    if (arg == "--write" || arg == "--replace") {
      (arg == "--write" ? o.write : o.replace) = true;
      continue;
    }
    static const char* const WITH_VALUE[] = {
        "--vault", "--port", "--tab", "--active", "--unsaved", "--unsaved-text", "--select",
        "--max-head-bytes", "--max-body-bytes", "--max-connections", "--head-timeout", "--body-timeout",
        "--search-threads", "--max-note-bytes", "--search-timeout", "--max-memory-bytes",
        "--cache-bytes"};
    bool takes_value = false;
    for (const char* name : WITH_VALUE) takes_value = takes_value || arg == name;
    if (!takes_value) return Error{"unknown option " + arg + " (see --help)"};
    if (i + 1 == args.size()) return Error{arg + " requires a value"};
    const std::string& value = args[++i];

    auto note = [&]() -> Result<NoteOption> {
      if (o.vaults.empty()) return Error{arg + " must follow the --vault it belongs to"};
      return NoteOption{o.vaults.size() - 1, value};
    };
    auto bad_number = [&] { return Error{"invalid value for " + arg + ": " + value}; };

    if (arg == "--vault") {
      o.vaults.push_back(value);
    } else if (arg == "--port") {
      if (!parse_number<std::uint16_t>(value, o.port, 0, 65535)) return bad_number();
    } else if (arg == "--tab" || arg == "--active" || arg == "--unsaved") {
      auto n = note();
      if (auto* e = std::get_if<Error>(&n)) return *e;
      NoteOption& parsed = std::get<NoteOption>(n);
      if (arg == "--tab") o.tabs.push_back(std::move(parsed));
      else if (arg == "--active") o.active = std::move(parsed);
      else o.unsaved = std::move(parsed);
    } else if (arg == "--unsaved-text") {
      o.unsaved_text = value;
    } else if (arg == "--select") {
      if (value.empty()) return Error{"--select needs a non-empty text"};
      o.select = value;
    } else if (arg == "--max-head-bytes") {
      if (!parse_number<std::size_t>(value, o.max_head_bytes, 1024, std::size_t{1} << 30)) return bad_number();
    } else if (arg == "--max-body-bytes") {
      if (!parse_number<std::size_t>(value, o.max_body_bytes, 0, std::size_t{1} << 40)) return bad_number();
    } else if (arg == "--max-connections") {
      if (!parse_number<std::size_t>(value, o.max_connections, 1, 100000)) return bad_number();
    } else if (arg == "--head-timeout" || arg == "--body-timeout" || arg == "--search-timeout") {
      long seconds = 0;
      if (!parse_number<long>(value, seconds, 1, 86400)) return bad_number();
      (arg == "--head-timeout"   ? o.head_timeout
       : arg == "--body-timeout" ? o.body_timeout
                                 : o.search_timeout) = std::chrono::seconds(seconds);
    } else if (arg == "--max-note-bytes") {
      if (!parse_number<std::uint64_t>(value, o.max_note_bytes, 1, std::uint64_t{1} << 40)) return bad_number();
    } else if (arg == "--max-memory-bytes") {
      if (!parse_number<std::uint64_t>(value, o.max_memory_bytes, 65536, std::uint64_t{1} << 44)) return bad_number();
    } else if (arg == "--cache-bytes") {
      if (!parse_number<std::uint64_t>(value, o.cache_bytes, 0, std::uint64_t{1} << 44)) return bad_number();
    } else if (arg == "--search-threads") {
      if (!parse_number<unsigned>(value, o.search_threads, 1, 64)) return bad_number();
    }
  }
  if (o.vaults.empty()) return Error{"at least one --vault DIR is required (see --help)"};
  if (o.unsaved_text && !o.unsaved) return Error{"--unsaved-text needs --unsaved"};
  if (o.select && !o.active) return Error{"--select needs --active"};
  return o;
}

}  // namespace ledrix::headless
