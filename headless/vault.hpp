#pragma once

// A vault is a folder of Markdown notes. Every access to a note goes through
// the vault's directory descriptor and stays beneath it: note paths are
// checked as text first, then opened so that no symbolic link can lead out.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

class NoteCache;

struct Vault {
  std::string id;              // slug of the folder name, "-", 8 hex digits
  std::string name;            // the folder's base name
  std::filesystem::path path;  // canonical path of the folder
  Fd dir;                      // the folder, held open
  std::uint64_t device = 0;    // and its device and inode
  std::uint64_t inode = 0;
  // The note texts kept in memory for this vault (shared by all vaults of
  // one server, under one budget); none to read every note from disk.
  std::shared_ptr<NoteCache> cache;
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

// A vault as the requests of a server reach it: the folder at its path.
// Before each use the path is asked where it leads now (one stat); when it
// no longer leads to the folder held open (the folder was deleted and made
// again, or moved away and another put in its place), the folder now at the
// path is opened in its place as the same vault (same id, name, path and
// cache), so no request reads from or writes into a folder that is no
// longer the vault. Safe to use from many threads at once.
class ServedVault {
 public:
  // Serves `vault`, which must outlive this.
  explicit ServedVault(const Vault& vault);

  // The vault as its path leads now; a request holds on to it until it is
  // done. Unavailable when nothing usable is at the path ("the vault folder
  // ... is gone").
  Result<std::shared_ptr<const Vault>> current() const;

  // The vault as it was opened (its id, name and path never change).
  const Vault& opened() const { return opened_; }

 private:
  const Vault& opened_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Vault> current_;  // guarded by mutex_
};

// The longest note path, and the longest name of one of its components,
// that the server accepts (the kernel's own limits on Linux).
inline constexpr std::size_t MAX_NOTE_PATH_BYTES = 4095;
inline constexpr std::size_t MAX_NOTE_NAME_BYTES = 255;

// True for a file name that a note may have: it ends in ".md" (in any case)
// and is not hidden (does not begin with ".").
bool is_note_name(std::string_view name);

// Why `path` cannot name a note of a vault, or nothing when it may. A note
// is a Markdown file outside hidden folders: the path must be relative,
// non-empty, valid UTF-8 without NUL bytes, within the length limits; no
// component may be empty or begin with "." (so "." and ".." are refused
// too), and the last one must be a note name.
std::optional<std::string> note_path_problem(std::string_view path);

// The failure that an errno of a file-system call on a note answers with:
// the kind platform::os_error_code gives (not_found for something missing,
// forbidden for missing permission, no_space for a full disk, ...).
// The message is "{what}: {system message}".
Error file_failure(std::string_view what, int err);
// The same for a failure already made by platform::os_error.
Error file_failure(std::string_view what, const Error& cause);

// Opens `path` (already checked) beneath `root` with `flags`, resolving
// symbolic links only while they stay inside: not_found for a missing note,
// outside_vault for a path that leads out.
Result<Fd> open_beneath(int root, std::string_view path, int flags);

// The path of the open file or folder `fd` relative to the vault, from the
// kernel's own record of it; nothing when it cannot be told or is not
// inside. A file removed since it was opened ends in " (deleted)".
std::optional<std::string> relative_real_path(const Vault& vault, int fd);

// Opens the note at `path` (already checked) like open_beneath, and when
// symbolic links lead there, makes sure that what they lead to is a note
// too (bad_path otherwise): a link named like a note never opens a file that is
// not one.
Result<Fd> open_note(const Vault& vault, std::string_view path, int flags);

// The failure of a path that leads, through symbolic links, to a file that
// is not a note: bad_path.
Error not_a_note();

// The vault's notes: relative paths of its ".md" files, sorted bytewise.
// Entries whose name begins with "." are skipped, folders included, as are
// names that are not valid UTF-8 and paths longer than a note path may be;
// symbolic links to folders are not followed, and a link is listed when it
// leads, inside the vault, to a note. The walk holds one folder open at a
// time, however deep the vault.
std::vector<std::string> list_notes(const Vault& vault);

// Calls `visit(folder, prefix, name, type)` for every entry of every folder
// that the listing walks (hidden entries included, hidden folders not
// entered): `folder` is the open folder (valid during the call only),
// `prefix` its path relative to the vault with a final "/" ("" for the vault
// itself), and `type` a dirent DT_ value, DT_UNKNOWN when it cannot be told.
void for_each_entry(
    const Vault& vault,
    const std::function<void(int folder, const std::string& prefix, std::string_view name, unsigned char type)>& visit);

}  // namespace ledrix::headless
