#pragma once

// A small vault in a temporary folder for the fuzz targets that need files:
// a few notes, a hidden folder, a link that leads out and a file outside the
// vault whose bytes must never come back. Made once, removed at exit.

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/temp_dir.hpp"

namespace ledrix::fuzz {

inline constexpr const char* OUTSIDE_SECRET = "outside-secret-7c1f";

class FuzzVault {
 public:
  FuzzVault() : root_(base_.path() / "vault") {
    put(root_ / "a.md", "# A\n\nalpha needle\r\nline two\n");
    put(root_ / "folder/b.md", "---\ntitle: b\n---\n## B\nbeta needle\n");
    put(root_ / ".git/config", "[core]\n");
    put(root_ / "notes.txt", "not a note\n");
    put(base_.path() / "secret.md", OUTSIDE_SECRET);
    std::filesystem::create_symlink("../secret.md", root_ / "leak.md");
    std::filesystem::create_symlink(".git/config", root_ / "config.md");
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  test::TempDir base_;
  std::filesystem::path root_;
};

}  // namespace ledrix::fuzz
