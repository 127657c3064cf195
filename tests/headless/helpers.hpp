#pragma once

// Helpers shared by the tests of the server's parts.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "headless/search.hpp"
#include "headless/status.hpp"
#include "headless/vault.hpp"

namespace ledrix::test {

// The folder `dir` opened as a vault; throws when it cannot be.
inline headless::Vault vault_at(const std::filesystem::path& dir) {
  auto v = headless::open_vault(dir.string());
  if (auto* e = std::get_if<Error>(&v)) throw std::runtime_error(e->message);
  return std::move(std::get<headless::Vault>(v));
}

// The hits of `q` in `text`, or "error: " and the reason it was refused.
inline std::string hits(const headless::SearchQuery& q, std::string_view text) {
  auto p = headless::SearchPattern::compile(q);
  if (p.failed()) return "error: " + p.error().message;
  std::string out;
  std::get<headless::SearchPattern>(p).append_hits(text, out);
  return out;
}

// The HTTP status that the failure of `r` is answered with.
template <class T>
unsigned status_of(const Result<T>& r) {
  return headless::http_status(r.error().code);
}

}  // namespace ledrix::test
