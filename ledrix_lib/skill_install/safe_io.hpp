#pragma once

// Writing SKILL.md into a skills directory without following a symbolic link
// at the skill directory or the file, and without overwriting a skill that is
// not this program's.

#include <filesystem>
#include <functional>
#include <string>

#include "ledrix_lib/result.hpp"

namespace ledrix::skill_install::safe_io {

enum class WriteOutcome {
  Installed,       // no SKILL.md was there; directories made as needed, file written
  Updated,         // this program's SKILL.md was there and has been replaced
  SkippedSymlink,  // the skill directory or SKILL.md is a symbolic link; nothing written
  SkippedForeign,  // a SKILL.md that is not this program's is there; nothing written
};

// True when the skill directory (the target's parent) or the file itself is
// a symbolic link, dangling or not. Links in the skills directory and above
// are resolved and allowed. The error is not_found for a missing file, io
// otherwise, and its message the system's text ("{system message} (os error
// {n})").
Result<bool> has_symlinked_component(const std::filesystem::path& target);

// Writes the rendered skill document to `target`, which is
// skills directory / "use-ledrix" / "SKILL.md". The error is one line:
// "stat failed: …", "read failed: …", "mkdir failed: …" or "write failed: …".
//
// The result is that of writing SKILL.md in place: an existing SKILL.md that
// cannot be written is refused ("write failed: …"), an updated one keeps its
// permission bits and owner, and a new one gets 0666 less the file-creation
// mask. The document goes to a temporary file in the skill directory, which
// is flushed and then put in place of SKILL.md, so a failed write leaves an
// earlier SKILL.md whole; a skill directory that takes no new file but holds
// a writable SKILL.md is written in place. A link (or another file) that
// turns up at SKILL.md before the rename is put back and left alone.
Result<WriteOutcome> safe_write_skill(const std::filesystem::path& target);

namespace testing {

// Calls into the writer at the worst moments, so that a test can change the
// directory there.
struct Hooks {
  std::function<void()> before_open;    // after the second link test, before the skill directory is opened
  std::function<void()> before_rename;  // the document is written, about to be put in place
};

Result<WriteOutcome> safe_write_skill(const std::filesystem::path& target, const Hooks& hooks);

}  // namespace testing

}  // namespace ledrix::skill_install::safe_io
