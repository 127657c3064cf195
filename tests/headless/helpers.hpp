#pragma once

// Helpers and fixtures shared by the tests of the server's parts.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.hpp"
#include "headless/api.hpp"
#include "headless/editor_state.hpp"
#include "headless/outline.hpp"
#include "headless/search.hpp"
#include "headless/status.hpp"
#include "headless/vault.hpp"
#include "temp_dir.hpp"

namespace ledrix::headless {
// Lets GoogleTest print headings in its failure messages.
inline void PrintTo(const Heading& h, std::ostream* os) {
  *os << "{" << h.level << ", \"" << h.text << "\", " << h.line << "}";
}
}  // namespace ledrix::headless

namespace ledrix::test {

// Whether this build runs under the thread sanitizer, whose runs are there
// for the races and take about a hundred times as long: tests of one
// thread's work over large tables leave those runs to the other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

// The folder `dir` opened as a vault; throws when it cannot be.
inline headless::Vault vault_at(const std::filesystem::path& dir) {
  auto v = headless::open_vault(dir.string());
  if (v.failed()) throw std::runtime_error(v.error().message);
  return std::move(v.value());
}

// `q` compiled with `matcher`; throws when it is refused.
inline headless::SearchPattern compiled(const headless::SearchQuery& q, headless::SearchPattern::Matcher matcher =
                                                                            headless::SearchPattern::Matcher::fastest) {
  auto p = headless::SearchPattern::compile(q, matcher);
  if (p.failed()) throw std::runtime_error(q.text + ": " + p.error().message);
  return std::move(p.value());
}

// A note of a test vault: its path in the vault, and its text.
struct Note {
  std::string name;
  std::string text;
};

// Writes `notes` into the folder `dir`.
inline void write_notes(const std::filesystem::path& dir, const std::vector<Note>& notes) {
  for (const Note& note : notes) write_file(dir / note.name, note.text);
}

// A note's name: `prefix`, a number from 1000 on, ".md".
inline std::string numbered(std::string_view prefix, std::size_t i) {
  std::string name(prefix);
  name += std::to_string(1000 + i);
  name += ".md";
  return name;
}

// `count` lines made by `line(i)`.
template <class Line>
std::string lines(std::size_t count, Line line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line(i);
  return text;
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

// Sets a resource limit for one scope.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ::setrlimit(resource_, &lowered);
  }
  ~ScopedLimit() { ::setrlimit(resource_, &old_); }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
};

// A vault with notes, a file that is no note, hidden entries, and links that
// point inside it, outside it and at a folder of its own.
class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = tmp.path() / "vault";
    write_file(root / "b.md", "# B\n");
    write_file(root / "a/z.md", "z");
    write_file(root / "a/c.MD", "c");
    write_file(root / "notes.txt", "not a note");
    write_file(root / ".hidden/h.md", "hidden");
    write_file(root / ".dot.md", "hidden too");
    write_file(tmp.path() / "secret.md", "outside");
    fs::create_directory_symlink(tmp.path(), root / "out");
    fs::create_symlink("../secret.md", root / "leak.md");
    fs::create_symlink("a/z.md", root / "alias.md");
    fs::create_directory_symlink("a", root / "loop");
  }
  TempDir tmp;
  std::filesystem::path root;
};

// A server's API over one vault folder, with writes allowed.
class Notes : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "v";
    std::filesystem::create_directories(root);
  }

  // Starts the API over the vault as it is now.
  headless::Api& start(headless::ApiConfig config = {}) {
    config.token = "secret";
    config.write_enabled = true;
    std::vector<headless::Vault> vaults;
    vaults.push_back(vault_at(root));
    id = vaults[0].id;
    api_ = std::make_unique<headless::Api>(std::move(vaults), editor, std::move(config));
    return *api_;
  }
  std::string query(const std::string& path) const { return "vault=" + id + "&path=" + path; }
  headless::ApiReply get(const std::string& endpoint, const std::string& path) {
    return api_->handle("GET", "/v1/" + endpoint + "?" + query(path), "");
  }
  headless::ApiReply write(const std::string& op, const std::string& path, const std::string& content,
                           bool force = false) {
    const boost::json::object body{{"op", op}, {"vault", id}, {"path", path}, {"content", content}, {"force", force}};
    return api_->handle("POST", "/v1/write", boost::json::serialize(body));
  }
  headless::ApiReply search(const std::string& q, const std::string& flags = "") {
    return api_->handle("GET", "/v1/search?q=" + q + flags, "");
  }

  TempDir tmp;
  std::filesystem::path root;
  headless::EditorState editor;
  std::string id;
  std::unique_ptr<headless::Api> api_;
};

}  // namespace ledrix::test
