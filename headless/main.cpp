// ledrix-headless: serves folders of Markdown notes over the loopback agent
// API that the ledrix command talks to.

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless/api.hpp"
#include "headless/config_file.hpp"
#include "headless/discovery_file.hpp"
#include "headless/editor_state.hpp"
#include "headless/line_match.hpp"
#include "headless/note_read.hpp"
#include "headless/options.hpp"
#include "headless/server.hpp"
#include "ledrix_build_config.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "ledrix_lib/platform.hpp"

namespace {

using namespace ledrix::headless;

// How long a signal waits for the requests being answered to stop.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{500};

// The exit codes of a failed start: a fault in the command line, the
// configuration or the environment, which starting again cannot mend (the
// user unit does not restart after it), and any other failure.
constexpr int EXIT_FAULT = 2;
constexpr int EXIT_FAILURE_TO_START = 1;

// How long a start waits for another one in the same place to publish its
// discovery file or to give up the lock.
constexpr std::chrono::seconds LOCK_WAIT{10};
constexpr std::chrono::milliseconds LOCK_POLL{50};

int fail(const std::string& message, int code = EXIT_FAILURE_TO_START) {
  (void)ledrix::platform::write_all(2, "ledrix-headless: " + message + "\n");
  return code;
}

ledrix::Result<Options> parse_command_line(int argc, char** argv) {
  auto expanded = expand_config_option(std::vector<std::string>(argv + 1, argv + argc));
  if (expanded.failed()) return expanded.error();
  return parse_options(expanded.value());
}

// Opens each folder as a vault; a folder given twice is refused.
ledrix::Result<std::vector<Vault>> open_vaults(const std::vector<std::string>& dirs) {
  std::vector<Vault> vaults;
  for (const std::string& dir : dirs) {
    auto vault = open_vault(dir);
    if (vault.failed()) return vault.error();
    for (const Vault& other : vaults) {
      if (other.path == vault.value().path) return ledrix::Error{"the folder " + dir + " is given twice"};
    }
    vaults.push_back(std::move(vault.value()));
    remove_stale_temporaries(vaults.back());  // left by writes that a kill cut short
  }
  return vaults;
}

// A note that an editor-state option names, and its text on disk.
struct NamedNote {
  NoteRef ref;
  std::string text;
};

ledrix::Result<NamedNote> named_note(const std::vector<Vault>& vaults, const NoteOption& n, const char* option) {
  const Vault& vault = vaults[n.vault];
  if (auto problem = note_path_problem(n.path)) {
    return ledrix::Error{std::string(option) + " " + n.path + ": " + *problem};
  }
  auto text = read_note(vault, n.path);
  if (text.failed()) {
    return ledrix::Error{std::string(option) + " " + n.path + ": " + text.error().message + " in " +
                         vault.path.native()};
  }
  return NamedNote{NoteRef{vault.id, n.path}, std::move(text.value())};
}

// --active and --select.
ledrix::Result<void> set_up_active(const Options& o, const std::vector<Vault>& vaults, EditorState& editor) {
  auto note = named_note(vaults, *o.active, "--active");
  if (note.failed()) return note.error();
  const NoteRef& ref = note.value().ref;
  editor.set_active(ref);
  if (!o.select) return {};
  const std::optional<std::string> buffer = editor.unsaved(ref);
  if (!editor.select(*o.select, buffer ? *buffer : note.value().text)) {
    return ledrix::Error{"--select: the text does not occur in " + ref.path};
  }
  return {};
}

// Fills the editor state from the options; an error names the bad option.
ledrix::Result<void> set_up_editor(const Options& o, const std::vector<Vault>& vaults, EditorState& editor) {
  for (const NoteOption& tab : o.tabs) {
    auto note = named_note(vaults, tab, "--tab");
    if (note.failed()) return note.error();
    editor.open_tab(note.value().ref);
  }
  if (o.unsaved) {
    auto note = named_note(vaults, *o.unsaved, "--unsaved");
    if (note.failed()) return note.error();
    std::string buffer;
    if (o.unsaved_text) {
      buffer = *o.unsaved_text;
    } else {
      buffer = std::move(note.value().text);
      if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
      buffer += "(unsaved edit)\n";
    }
    editor.set_unsaved(note.value().ref, std::move(buffer));
  }
  if (o.active) return set_up_active(o, vaults, editor);
  return {};
}

// The refusal to start beside a live server that owns the discovery file:
// taking the file over would leave that one running but unreachable.
std::optional<ledrix::Error> live_owner(const std::filesystem::path& discovery_file) {
  auto other = ledrix::mcp::discovery::read_trusted_cli_json(discovery_file);
  if (!other || !is_served(*other)) return std::nullopt;
  return ledrix::Error{"another Ledrix is serving agents on 127.0.0.1:" + std::to_string(other->port) + " (" +
                       discovery_file.native() + "); stop it first, or start with --replace"};
}

// Waits while another start holds the lock: until it serves (then this one
// is refused as beside any live server), or gives the lock up.
ledrix::Result<void> wait_for_lock(const ledrix::Fd& lock, const std::filesystem::path& discovery_file) {
  const std::filesystem::path lock_path = publish_lock_path(discovery_file);
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto owner = live_owner(discovery_file)) return *owner;
    auto taken = try_publish_lock(lock, lock_path);
    if (taken.failed()) return taken.error();
    if (taken.value()) return {};
    std::this_thread::sleep_for(LOCK_POLL);
  }
  return ledrix::Error{"another ledrix-headless is starting or serving with " + discovery_file.native() +
                       " (it holds " + lock_path.native() + "); stop it first, or start with --replace"};
}

// Makes this start the only one that may publish at `discovery_file`: the
// lock beside it, held for the life of the process, is taken before the
// check for a live server and the write, so that of starts at the same
// moment exactly one serves. With `replace` neither the lock nor a live
// server stops the start.
ledrix::Result<ledrix::Fd> claim_discovery(const std::filesystem::path& discovery_file, bool replace) {
  auto lock = open_publish_lock(discovery_file);
  if (lock.failed()) return lock.error();
  auto taken = try_publish_lock(lock.value(), publish_lock_path(discovery_file));
  if (taken.failed()) return taken.error();
  if (replace) return std::move(lock.value());
  if (!taken.value()) {
    if (auto waited = wait_for_lock(lock.value(), discovery_file); waited.failed()) return waited.error();
  }
  if (auto owner = live_owner(discovery_file)) return *owner;
  return std::move(lock.value());
}

// The lines that say where the server listens and what it serves.
std::string announcement(std::uint16_t port, bool write, const std::vector<Vault>& vaults,
                         const std::filesystem::path& discovery_file) {
  std::string line = "ledrix-headless: listening on 127.0.0.1:" + std::to_string(port) +
                     (write ? " (writes allowed)" : " (read-only)") + ", serving";
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    const Vault& v = vaults[i];
    line += (i == 0 ? " " : ", ") + v.id + " (" + v.path.native() + ")";
  }
  line += "\n";
  // Where the file is, so that scripts need not work it out.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(discovery_file, ec);
  line += "ledrix-headless: discovery file " + (ec ? discovery_file : absolute).native() + "\n";
  return line;
}

// Runs the server until SIGINT or SIGTERM; false when work that was still
// running did not stop within the grace.
bool serve_until_signal(boost::asio::io_context& io, boost::asio::signal_set& signals, Server& server,
                        const DiscoveryFile& discovery) {
  bool stopped = true;
  signals.async_wait([&](const boost::system::error_code&, int) {
    discovery.remove();
    stopped = server.stop(SHUTDOWN_GRACE);
    io.stop();
  });
  // A handler that throws ends its own connection only.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      (void)ledrix::platform::write_all(2, std::string("ledrix-headless: a connection failed: ") + e.what() + "\n");
    }
  }
  discovery.remove();
  return stopped;
}

// Serves the vaults and publishes the discovery file once connections are
// accepted.
int serve(const Options& o, std::vector<Vault> vaults, EditorState& editor,
          const std::filesystem::path& discovery_file) {
  auto token = make_token();
  if (token.failed()) return fail(token.error().message);

  ApiConfig config;
  config.version = ledrix::build::VERSION;
  config.token = token.value();
  config.write_enabled = o.write;
  config.search_threads = o.search_threads;
  config.max_note_bytes = o.max_note_bytes;
  config.search_timeout = o.search_timeout;
  config.cache_bytes = o.cache_bytes;
  Api api(std::move(vaults), editor, config);
  // Searches leave the notes they read to this thread to keep, once they
  // have answered; it stops before the API goes.
  CacheFill::shared().start();
  // Long RE2 calls run in this program started again, which a stop ends.
  LineMatchHelper::shared().start("/proc/self/exe");

  boost::asio::io_context io{1};
  // Signals are caught from here on, so that the discovery file is always
  // taken away again once it exists.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  Server server(io, api, o.limits);
  auto port = server.listen(o.port);
  // A port that was asked for and cannot be had stays so on a restart.
  if (port.failed()) return fail(port.error().message, o.port != 0 ? EXIT_FAULT : EXIT_FAILURE_TO_START);
  server.start();

  ledrix::mcp::discovery::CliJson record;
  record.port = port.value();
  record.token = config.token;
  record.version = config.version;
  record.appIdentifier = ledrix::build::APP_IDENTIFIER;
  auto published = publish_discovery(discovery_file, record);
  if (published.failed()) return fail(published.error().message);
  const DiscoveryFile& discovery = published.value();
  (void)ledrix::platform::write_all(1, announcement(record.port, o.write, api.vaults(), discovery.path()));

  // Work that did not stop within the grace still uses the vaults and the
  // API: end the process without running their destructors. Writes replace
  // a note by a rename, so what is on disk stays whole.
  if (!serve_until_signal(io, signals, server, discovery)) std::_Exit(0);
  server.stop();
  CacheFill::shared().stop();
  LineMatchHelper::shared().stop();
  return 0;
}

// The helper that makes one long RE2 call for the server `parent` (see
// headless/line_match.hpp). It dies with the thread that started it.
int answer_for(const char* parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != parent) return EXIT_FAILURE_TO_START;
  auto answered = answer_line_match(0, 1);
  if (answered.failed()) return fail(answered.error().message);
  return 0;
}

// Freed memory below this much at the top of an allocator arena is kept for
// the next request instead of being handed back to the system: a request
// that builds a large listing would otherwise fault every page in afresh
// (on a virtual machine each fault is an exit to the hypervisor). Blocks
// from the larger size on are mapped on their own and handed back at once.
constexpr int KEPT_FREE_BYTES = 32 << 20;
constexpr int OWN_MAPPING_BYTES = 8 << 20;

int run(int argc, char** argv) {
  if (argc == 3 && argv[1] == LINE_MATCH_ARGUMENT) return answer_for(argv[2]);
  std::signal(SIGPIPE, SIG_IGN);
  (void)::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
  (void)::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_BYTES);
  auto parsed = parse_command_line(argc, argv);
  if (parsed.failed()) return fail(parsed.error().message, EXIT_FAULT);
  const Options& o = parsed.value();
  if (o.help) {
    (void)ledrix::platform::write_all(1, usage_text());
    return 0;
  }
  // As ledrix-mcp: the name and the version, and 1 when it cannot be written.
  if (o.version) {
    const std::string text = std::string("ledrix-headless ") + ledrix::build::VERSION + "\n";
    return ledrix::platform::write_all(1, text).failed() ? 1 : 0;
  }

  auto vaults = open_vaults(o.vaults);
  if (vaults.failed()) return fail(vaults.error().message, EXIT_FAULT);
  EditorState editor;
  if (auto set = set_up_editor(o, vaults.value(), editor); set.failed()) return fail(set.error().message, EXIT_FAULT);

  // Without a home or configuration folder there is nowhere to publish.
  auto discovery_path = ledrix::mcp::discovery::cli_json_path_standalone();
  if (discovery_path.failed()) return fail(discovery_path.error().message, EXIT_FAULT);
  const std::filesystem::path& discovery_file = discovery_path.value();
  // Held until the process ends.
  auto lock = claim_discovery(discovery_file, o.replace);
  if (lock.failed()) return fail(lock.error().message);
  return serve(o, std::move(vaults.value()), editor, discovery_file);
}

}  // namespace

// Whatever escapes the start-up or the serving loop ends the process with
// one line and exit code 1, never with std::terminate.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)ledrix::platform::write_all(2, "ledrix-headless: out of memory\n");
  } catch (...) {
    (void)ledrix::platform::write_all(2, "ledrix-headless: unexpected internal failure\n");
  }
  return 1;
}
