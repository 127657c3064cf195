#pragma once

// Writing notes without ever tearing one: the new text goes to a temporary
// file in the note's own folder, is flushed to disk and then renamed over the
// note, so a crash leaves the old note or the new one, whole.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "headless/vault.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// Where a write lands: the folder that holds the note (opened beneath the
// vault) and the note's file name in it. `real_path` is the note's path
// relative to the vault with every symbolic link resolved, which is what
// concurrent writes are serialised on.
struct WriteTarget {
  Fd folder;
  std::string name;
  std::string real_path;
  unsigned mode = 0;  // permission bits of the existing note, kept on replace

  // The folders that prepare_new_note made for a new note: `made_path`,
  // relative to the open folder `made_base`, is the deepest of them, and
  // each of its leading parts was made too. Empty when none was made.
  Fd made_base;
  std::string made_path;
};

// The existing note at `path` (checked here): not_found when there is none.
Result<WriteTarget> locate_note(const Vault& vault, std::string_view path);

// The place of a new note at `path` (checked here), making missing folders
// inside the vault: conflict when something already has that name. When it
// fails, the folders it made are taken away again.
Result<WriteTarget> prepare_new_note(const Vault& vault, std::string_view path);

// Takes away the folders that prepare_new_note made for `target`, those
// that are still empty: for a create that failed.
void remove_new_folders(WriteTarget& target);

// The target's current bytes; too_large when there are more than `max_bytes`.
Result<std::string> read_target(const WriteTarget& target, std::uint64_t max_bytes);

// Replaces the note with `content`, keeping its permission bits.
Result<void> replace_note(const WriteTarget& target, std::string_view content);

// Puts `content` in place as a new note; conflict when a note of that name
// appeared in the meantime (it is never replaced).
Result<void> create_note(const WriteTarget& target, std::string_view content);

// Renames the note at `from` (checked here; a symbolic link is moved as it
// is) to `to` (checked here), making missing folders inside the vault:
// not_found when there is no note at `from`, conflict when something has the
// name `to` (it is never replaced). The folders made are taken away again
// when it fails.
Result<void> move_note(const Vault& vault, std::string_view from, std::string_view to);

// Moves the note at `path` (checked here) into the vault's ".trash" folder at
// the same relative path, making the folders it needs; when that name is
// taken, " 2", " 3", ... goes before the ".md". Returns the path it was given
// (".trash/..."). Nothing is removed or replaced.
Result<std::string> trash_note(const Vault& vault, std::string_view path);

// Removes the temporary files that writes cut short (the server was killed
// between writing one and renaming it over its note) from the folders of
// the vault that its listing walks, never through a symbolic link: only
// regular files named as atomic_file names its temporaries, and only those
// that no writer holds, so that a write of another server whose vault
// overlaps this one goes on. Returns how many were removed.
std::size_t remove_stale_temporaries(const Vault& vault);

// One lock per note, striped: writes to the same note never interleave.
class WriteLocks {
 public:
  std::mutex& for_note(std::string_view vault_id, std::string_view real_path);

 private:
  std::array<std::mutex, 64> stripes_;
};

}  // namespace ledrix::headless
