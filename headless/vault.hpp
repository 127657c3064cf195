#pragma once

// A vault is a folder of Markdown notes. Every access to a note goes through
// the vault's directory descriptor and stays beneath it: note paths are
// checked as text first, then opened so that no symbolic link can lead out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/failure.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

struct Vault {
  std::string id;               // slug of the folder name, "-", 8 hex digits
  std::string name;             // the folder's base name
  std::filesystem::path path;   // canonical path of the folder
  Fd dir;                       // the folder, opened once at start-up
};

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

// Lower-case ASCII letters and digits of `name`, every other run of bytes
// turned into one "-", no "-" at either end, at most 40 bytes; "vault" when
// nothing is left.
std::string slug(std::string_view name);

// The id of the vault at `canonical`: slug of its base name, "-", and eight
// hex digits of the FNV-1a hash of the canonical path. Stable across runs.
std::string vault_id(const std::filesystem::path& canonical);

// Opens the folder `dir` as a vault; an error names what is wrong with it.
Result<Vault> open_vault(const std::string& dir);

// Why `path` cannot name a note of a vault, or nothing when it may: it must
// be relative, non-empty, free of NUL bytes, and have no empty, "." or ".."
// component.
std::optional<std::string> note_path_problem(std::string_view path);

// Opens `path` (already checked) beneath `root` with `flags`, resolving
// symbolic links only while they stay inside. Failures carry the status the
// API answers with: 404 for a missing note, 400 for a path that leads out.
Outcome<Fd> open_beneath(int root, std::string_view path, int flags);

// Reads the note at `path` (checked here) of `vault` to its end. A note
// that is not valid UTF-8 text is refused with 415.
Outcome<std::string> read_note(const Vault& vault, std::string_view path);

// The vault's notes: relative paths of its ".md" files, sorted bytewise.
// Entries whose name begins with "." are skipped, folders included, as are
// names that are not valid UTF-8; and
// symbolic links to folders are not followed (a link to a note inside the
// vault is listed).
std::vector<std::string> list_notes(const Vault& vault);

}  // namespace ledrix::headless
