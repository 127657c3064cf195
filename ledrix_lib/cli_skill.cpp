#include "ledrix_lib/cli_skill.hpp"

#include <string_view>

#include "ledrix_lib/output.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/skill_install/content.hpp"
#include "ledrix_lib/skill_install/safe_io.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::cli_skill {
namespace {

constexpr std::string_view USAGE_HINT = " (usage: ledrix skill [--install <dir>])";

bool looks_like_flag(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

// A path as text for a message; bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& p) { return text::decode_utf8_lossy(p.string()); }

}  // namespace

int run_skill(std::span<const std::string> args) {
  if (args.empty()) return output::to_stdout(skill_install::content::render_skill(), 0);

  // Every word must be "--install" or the directory after one; the last
  // directory given wins. A word after "--install" that looks like a flag is
  // not a directory but the next word to look at.
  std::optional<std::filesystem::path> dir;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word == "--install") {
      if (i + 1 < args.size() && !looks_like_flag(args[i + 1])) {
        dir = std::filesystem::path(args[i + 1]);
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    const std::string_view kind = looks_like_flag(word) ? "unknown flag `" : "unexpected argument `";
    std::string message(kind);
    message += word;
    message += '`';
    message += USAGE_HINT;
    return output::error_line(message, 2);
  }

  auto installed = install_skill_to(dir);
  if (installed.failed()) return output::error_line(installed.error().message, 1);
  return output::to_stdout("installed the ledrix skill to " + display(installed.value()) + "\n", 0);
}

Result<std::filesystem::path> install_skill_to(const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path skills_dir;
  if (dir) {
    skills_dir = *dir;
  } else {
    auto home = platform::home_directory();
    if (!home) return Error{"could not resolve the home directory"};
    skills_dir = *home / ".claude" / "skills";
  }
  std::filesystem::path target = skills_dir / "use-ledrix" / "SKILL.md";

  using skill_install::safe_io::WriteOutcome;
  auto written = skill_install::safe_io::safe_write_skill(target);
  if (written.failed()) return written.error();
  switch (written.value()) {
    case WriteOutcome::Installed:
    case WriteOutcome::Updated:
      return target;
    case WriteOutcome::SkippedSymlink:
      return Error{"target is a symlink (managed by another skills tool) — left untouched"};
    case WriteOutcome::SkippedForeign:
      return Error{"a different use-ledrix skill already exists there — left untouched"};
  }
  return Error{"unknown result of the skill write"};
}

}  // namespace ledrix::cli_skill
