#pragma once

// A small vault in a temporary folder for the fuzz targets that need files:
// a few notes, a hidden folder, a link that leads out and a file outside the
// vault whose bytes must never come back. Made once, removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ledrix::fuzz {

inline constexpr const char* OUTSIDE_SECRET = "outside-secret-7c1f";

class FuzzVault {
 public:
  FuzzVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledrix-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base_ = tmpl;
    root_ = base_ / "vault";
    put(root_ / "a.md", "# A\n\nalpha needle\r\nline two\n");
    put(root_ / "folder/b.md", "---\ntitle: b\n---\n## B\nbeta needle\n");
    put(root_ / ".git/config", "[core]\n");
    put(root_ / "notes.txt", "not a note\n");
    put(base_ / "secret.md", OUTSIDE_SECRET);
    std::filesystem::create_symlink("../secret.md", root_ / "leak.md");
    std::filesystem::create_symlink(".git/config", root_ / "config.md");
  }
  ~FuzzVault() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  FuzzVault(const FuzzVault&) = delete;
  FuzzVault& operator=(const FuzzVault&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace ledrix::fuzz
