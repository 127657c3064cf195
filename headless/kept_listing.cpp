#include "headless/kept_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace ledrix::headless {
namespace {

// True when the folder at `prefix` (its path with a final "/", "" for the
// vault) is the one `folder` was read from, as it was then.
bool unchanged(const Vault& vault, const std::string& prefix, const CachedFolder& folder) {
  struct stat st {};
  const int got = prefix.empty() ? ::fstat(vault.dir.get(), &st)
                                 : ::fstatat(vault.dir.get(), prefix.substr(0, prefix.size() - 1).c_str(), &st,
                                             AT_SYMLINK_NOFOLLOW);
  return got == 0 && S_ISDIR(st.st_mode) && FileStamp::of(st) == folder.stamp;
}

// Walks the kept folders of `snapshot` as list_notes walks the vault: depth
// first in key order, a folder's entries laid out so that the notes come in
// the bytewise order of their paths. `on_folder(prefix, folder)` for every
// folder, `on_note(prefix, name)` for every note (its path is the two
// joined); false as soon as a folder is not
// kept, `on_folder` refuses it, or an entry is a symbolic link.
template <class OnFolder, class OnNote>
bool walk_kept(const CachedFolders& snapshot, const OnFolder& on_folder, const OnNote& on_note) {
  struct Frame {
    std::string prefix;
    const CachedFolder* folder;
    std::size_t next = 0;
  };
  const auto root = snapshot.find(std::string_view());
  if (root == snapshot.end() || !on_folder(std::string(), *root->second)) return false;
  std::vector<Frame> stack{{std::string(), root->second.get()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const CachedFolder& folder = *top.folder;
    if (top.next == folder.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const auto [offset, length] = folder.entries[i];
    if (folder.types[i] == DT_LNK) return false;
    if (folder.types[i] != DT_DIR) {
      on_note(top.prefix, std::string_view(folder.keys).substr(offset, length));
      continue;
    }
    std::string path = top.prefix;
    path.append(folder.keys, offset, length);
    const auto sub = snapshot.find(path);
    if (sub == snapshot.end() || !on_folder(path, *sub->second)) return false;
    if (!sub->second->entries.empty()) stack.push_back({std::move(path), sub->second.get()});
  }
  return true;
}

}  // namespace

std::optional<KeptListing> kept_listing(const Vault& vault) {
  if (!vault.cache) return std::nullopt;
  KeptListing listing{vault.cache->folders(vault.id), {}};
  if (!listing.snapshot) return std::nullopt;
  const bool whole = walk_kept(
      *listing.snapshot,
      [&](const std::string& prefix, const CachedFolder& folder) {
        if (!unchanged(vault, prefix, folder)) return false;
        listing.folders.push_back(&folder);
        return true;
      },
      [](const std::string&, std::string_view) {});
  if (!whole) return std::nullopt;
  return listing;
}

std::vector<std::string> notes_of(const KeptListing& listing) {
  std::vector<std::string> notes;
  walk_kept(
      *listing.snapshot, [](const std::string&, const CachedFolder&) { return true; },
      [&](const std::string& prefix, std::string_view name) {
        std::string path;
        path.reserve(prefix.size() + name.size());
        path.append(prefix).append(name);
        notes.push_back(std::move(path));
      });
  return notes;
}

}  // namespace ledrix::headless
