// ledrix-headless: serves folders of Markdown notes over the loopback agent
// API that the ledrix command talks to.

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "headless/api.hpp"
#include "headless/config_file.hpp"
#include "headless/discovery_file.hpp"
#include "headless/editor_state.hpp"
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

int fail(const std::string& message, int code = 1) {
  ledrix::platform::write_all(2, "ledrix-headless: " + message + "\n");
  return code;
}

// Fills the editor state from the options; an error names the bad option.
ledrix::Result<bool> set_up_editor(const Options& o, const std::vector<Vault>& vaults, EditorState& editor) {
  auto ref_of = [&](const NoteOption& n, const char* option) -> ledrix::Result<NoteRef> {
    const Vault& vault = vaults[n.vault];
    if (auto problem = note_path_problem(n.path))
      return ledrix::Error{std::string(option) + " " + n.path + ": " + *problem};
    auto text = read_note(vault, n.path);
    if (auto* f = std::get_if<ledrix::Error>(&text)) {
      return ledrix::Error{std::string(option) + " " + n.path + ": " + f->message + " in " + vault.path.native()};
    }
    return NoteRef{vault.id, n.path};
  };
  for (const NoteOption& tab : o.tabs) {
    auto ref = ref_of(tab, "--tab");
    if (auto* e = std::get_if<ledrix::Error>(&ref)) return *e;
    editor.open_tab(std::get<NoteRef>(ref));
  }
  if (o.unsaved) {
    auto ref = ref_of(*o.unsaved, "--unsaved");
    if (auto* e = std::get_if<ledrix::Error>(&ref)) return *e;
    std::string buffer;
    if (o.unsaved_text) {
      buffer = *o.unsaved_text;
    } else {
      buffer = std::get<std::string>(read_note(vaults[o.unsaved->vault], o.unsaved->path));
      if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
      buffer += "(unsaved edit)\n";
    }
    editor.set_unsaved(std::get<NoteRef>(ref), std::move(buffer));
  }
  if (o.active) {
    auto ref = ref_of(*o.active, "--active");
    if (auto* e = std::get_if<ledrix::Error>(&ref)) return *e;
    const NoteRef& note = std::get<NoteRef>(ref);
    editor.set_active(note);
    if (o.select) {
      std::string text;
      if (auto buffer = editor.unsaved(note)) {
        text = std::move(*buffer);
      } else {
        text = std::get<std::string>(read_note(vaults[o.active->vault], o.active->path));
      }
      if (!editor.select(*o.select, text)) return ledrix::Error{"--select: the text does not occur in " + note.path};
    }
  }
  return true;
}

// Freed memory below this much at the top of an allocator arena is kept for
// the next request instead of being handed back to the system: a request
// that builds a large listing would otherwise fault every page in afresh
// (on a virtual machine each fault is an exit to the hypervisor). Blocks
// from the larger size on are mapped on their own and handed back at once.
constexpr int KEPT_FREE_BYTES = 32 << 20;
constexpr int OWN_MAPPING_BYTES = 8 << 20;

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)::mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
  (void)::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_BYTES);
  auto expanded = expand_config_option(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* e = std::get_if<ledrix::Error>(&expanded)) return fail(e->message, 2);
  const std::vector<std::string>& args = std::get<std::vector<std::string>>(expanded);
  auto parsed = parse_options(args);
  if (auto* e = std::get_if<ledrix::Error>(&parsed)) return fail(e->message, 2);
  const Options& o = std::get<Options>(parsed);
  if (o.help) {
    ledrix::platform::write_all(1, usage_text());
    return 0;
  }

  std::vector<Vault> vaults;
  for (const std::string& dir : o.vaults) {
    auto vault = open_vault(dir);
    if (auto* e = std::get_if<ledrix::Error>(&vault)) return fail(e->message);
    for (const Vault& other : vaults) {
      if (other.path == std::get<Vault>(vault).path) return fail("the folder " + dir + " is given twice");
    }
    vaults.push_back(std::move(std::get<Vault>(vault)));
    remove_stale_temporaries(vaults.back());  // left by writes that a kill cut short
  }
  EditorState editor;
  if (auto set = set_up_editor(o, vaults, editor); ledrix::is_error(set)) {
    return fail(std::get<ledrix::Error>(set).message, 2);
  }

  auto discovery_path = ledrix::mcp::discovery::cli_json_path_standalone();
  if (auto* e = std::get_if<ledrix::Error>(&discovery_path)) return fail(e->message);
  const std::filesystem::path& discovery_file = std::get<std::filesystem::path>(discovery_path);
  if (!o.replace) {
    // Another app or server that still answers owns the file: taking it over
    // would leave that one running but unreachable.
    if (auto other = ledrix::mcp::discovery::read_trusted_cli_json(discovery_file); other && is_served(*other)) {
      return fail("another Ledrix is serving agents on 127.0.0.1:" + std::to_string(other->port) + " (" +
                  discovery_file.native() + "); stop it first, or start with --replace");
    }
  }
  auto token = make_token();
  if (auto* e = std::get_if<ledrix::Error>(&token)) return fail(e->message);

  ApiConfig config;
  config.version = ledrix::build::VERSION;
  config.token = std::get<std::string>(token);
  config.write_enabled = o.write;
  config.search_threads = o.search_threads;
  config.max_note_bytes = o.max_note_bytes;
  config.search_timeout = o.search_timeout;
  config.cache_bytes = o.cache_bytes;
  Api api(std::move(vaults), editor, config);

  boost::asio::io_context io{1};
  // Signals are caught from here on, so that the discovery file is always
  // taken away again once it exists.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  Server server(io, api, o.limits);
  auto port = server.listen(o.port);
  if (auto* e = std::get_if<ledrix::Error>(&port)) return fail(e->message);
  server.start();

  ledrix::mcp::discovery::CliJson record;
  record.port = std::get<std::uint16_t>(port);
  record.token = config.token;
  record.version = config.version;
  record.appIdentifier = ledrix::build::APP_IDENTIFIER;
  auto published = publish_discovery(discovery_file, record);
  if (auto* e = std::get_if<ledrix::Error>(&published)) return fail(e->message);
  const DiscoveryFile& discovery = std::get<DiscoveryFile>(published);

  std::string line = "ledrix-headless: listening on 127.0.0.1:" + std::to_string(record.port) +
                     (o.write ? " (writes allowed)" : " (read-only)") + ", serving";
  for (std::size_t i = 0; i < api.vaults().size(); ++i) {
    const Vault& v = api.vaults()[i];
    line += (i == 0 ? " " : ", ") + v.id + " (" + v.path.native() + ")";
  }
  line += "\n";
  // Where the file is, so that scripts need not work it out.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(discovery.path(), ec);
  line += "ledrix-headless: discovery file " + (ec ? discovery.path() : absolute).native() + "\n";
  ledrix::platform::write_all(1, line);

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
      ledrix::platform::write_all(2, std::string("ledrix-headless: a connection failed: ") + e.what() + "\n");
    }
  }
  discovery.remove();
  // Work that did not stop within the grace still uses the vaults and the
  // API: end the process without running their destructors. Writes replace
  // a note by a rename, so what is on disk stays whole.
  if (!stopped) std::_Exit(0);
  server.stop();
  return 0;
}

}  // namespace

// Whatever escapes the start-up or the serving loop ends the process with
// one line and exit code 1, never with std::terminate.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    ledrix::platform::write_all(2, "ledrix-headless: out of memory\n");
  } catch (...) {
    ledrix::platform::write_all(2, "ledrix-headless: unexpected internal failure\n");
  }
  return 1;
}
