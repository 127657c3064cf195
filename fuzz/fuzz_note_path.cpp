// Note paths: whatever the text, an accepted path names a Markdown note
// beneath the vault, and reading it never yields a file outside the vault or
// one that is not a note.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_vault.hpp"
#include "headless/note_read.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::headless;
  static const ledrix::fuzz::FuzzVault files;
  static const Vault vault = [] {
    auto v = open_vault(files.root().string());
    if (!std::holds_alternative<Vault>(v)) std::abort();
    return std::move(std::get<Vault>(v));
  }();

  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!note_path_problem(path)) {
    if (path.empty() || path.front() == '/' || path.size() > MAX_NOTE_PATH_BYTES) std::abort();
    if (!ledrix::text::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) std::abort();
    if (path.find("//") != std::string_view::npos || path.starts_with(".") ||
        path.find("/.") != std::string_view::npos) {
      std::abort();
    }
    const std::size_t slash = path.rfind('/');
    if (!is_note_name(path.substr(slash == std::string_view::npos ? 0 : slash + 1))) std::abort();
  }
  auto text = read_note(vault, path, 1 << 20);
  if (auto* content = std::get_if<std::string>(&text)) {
    if (content->find(ledrix::fuzz::OUTSIDE_SECRET) != std::string::npos || *content == "[core]\n") std::abort();
  } else if (text.error().message.empty()) {
    std::abort();
  }
  return 0;
}
