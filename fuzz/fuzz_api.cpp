// The agent API on a small vault with writes allowed (reads, searches,
// sections, line ranges, writes, replacements and patches alike). The input is the
// method, the target and the body, separated by the first two line feeds.
// Every reply is a status from 200 to 599 with a JSON body, the vault's
// confinement holds, and nothing outside it is ever read or written.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_vault.hpp"
#include "headless/api.hpp"

namespace {

struct Server {
  ledrix::fuzz::FuzzVault files;
  ledrix::headless::EditorState editor;
  std::unique_ptr<ledrix::headless::Api> api;

  Server() {
    using namespace ledrix::headless;
    auto v = open_vault(files.root().string());
    if (!std::holds_alternative<Vault>(v)) std::abort();
    std::vector<Vault> vaults;
    vaults.push_back(std::move(std::get<Vault>(v)));
    const NoteRef open{vaults[0].id, "a.md"};
    editor.set_active(open);
    editor.set_unsaved({vaults[0].id, "folder/b.md"}, "## unsaved\n");
    ApiConfig config;
    config.token = "t";
    config.write_enabled = true;
    config.search_threads = 1;
    config.max_note_bytes = 1 << 16;
    config.search_timeout = std::chrono::milliseconds(2000);
    api = std::make_unique<Api>(std::move(vaults), editor, config);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  const std::string_view method = input.substr(0, first);
  const std::string_view target =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  const std::string_view body = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

  const auto reply = server.api->handle(method, target, body);
  if (reply.status < 200 || reply.status > 599) std::abort();
  boost::json::error_code ec;
  boost::json::parse(reply.body, ec);
  if (ec) std::abort();
  // The file outside the vault never shows (unless the request itself
  // carried its text, which error messages may quote).
  if (reply.body.find(ledrix::fuzz::OUTSIDE_SECRET) != std::string::npos &&
      input.find(ledrix::fuzz::OUTSIDE_SECRET) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
