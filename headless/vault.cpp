#include "headless/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "headless/note_cache.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

namespace fs = std::filesystem;

// The kernel's own confinement: every component, symbolic links included,
// must resolve beneath `root`. ENOSYS when the kernel lacks openat2.
int openat2_beneath(int root, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Without openat2: walk the components with O_NOFOLLOW, which refuses every
// symbolic link (stricter than needed, never looser).
int walk_nofollow(int root, std::string_view path, int flags) {
  Fd current;
  int dir = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      return ::openat(dir, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    const int next = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current = Fd(next);
    dir = next;
    start = slash + 1;
  }
}

int open_folder_beneath(int root, const std::string& path) {
  if (path.empty()) return ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The walk never follows a symbolic link, so every folder it enters is a
  // real folder beneath the vault.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) {
      if (fd < 0 && errno == ENOSYS) return walk_nofollow(root, path, O_RDONLY | O_DIRECTORY);
      return static_cast<int>(fd);
    }
  }
}

unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// The failure of opening a note with the errno `err`.
Error open_failure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error{ErrorCode::not_found, "note not found"};
    case EXDEV:
    case ELOOP:
      return Error{ErrorCode::outside_vault, "the note path leads outside the vault"};
    case ENAMETOOLONG:
      return Error{ErrorCode::bad_path, "the note path is too long"};
    case EISDIR:
      return Error{ErrorCode::bad_path, "the note path names a folder"};
    default:
      return file_failure("cannot open the note", err);
  }
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string slug(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      if (out.size() >= 40) break;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      pending_dash = true;
    }
  }
  if (out.empty()) out = "vault";
  return out;
}

std::string vault_id(const fs::path& canonical) {
  const std::uint64_t hash = fnv1a64(canonical.native());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>((hash >> 32) ^ (hash & 0xffffffffULL)));
  return slug(canonical.filename().native()) + "-" + hex;
}

Result<Vault> open_vault(const std::string& dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return Error{"cannot use " + dir + " as a vault: " + ec.message()};
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Error{"cannot use " + dir + " as a vault: " + platform::os_error_text(errno)};
  }
  Vault vault;
  vault.dir = Fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{"cannot use " + dir + " as a vault: " + platform::os_error_text(errno)};
  vault.device = static_cast<std::uint64_t>(st.st_dev);
  vault.inode = static_cast<std::uint64_t>(st.st_ino);
  vault.path = canonical;
  vault.name = canonical.filename().native();
  if (vault.name.empty()) vault.name = canonical.native();
  if (!text::is_valid_utf8(vault.path.native())) {
    return Error{"cannot use " + dir + " as a vault: its path is not valid UTF-8"};
  }
  vault.id = vault_id(canonical);
  return vault;
}

namespace {

bool holds(const Vault& vault, const struct stat& st) {
  return vault.device == static_cast<std::uint64_t>(st.st_dev) && vault.inode == static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

ServedVault::ServedVault(const Vault& vault)
    // The vault as opened is owned by whoever made this, not by the pointer.
    : opened_(vault), current_(std::shared_ptr<const Vault>(), &vault) {}

Result<std::shared_ptr<const Vault>> ServedVault::current() const {
  const std::string& path = opened_.path.native();
  const auto gone = [&] { return Error{ErrorCode::unavailable, "the vault folder " + path + " is gone"}; };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return gone();
    return file_failure("cannot reach the vault folder " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return gone();
  const std::lock_guard lock(mutex_);
  if (holds(*current_, st)) return current_;
  if (holds(opened_, st)) {
    current_ = std::shared_ptr<const Vault>(std::shared_ptr<const Vault>(), &opened_);
    return current_;
  }
  // Another folder at the path: opened in the old one's place, once, while
  // requests that began before go on with the old one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return gone();
    return file_failure("cannot open the vault folder " + path, errno);
  }
  Fd dir(fd);
  if (::fstat(fd, &st) != 0) return file_failure("cannot examine the vault folder " + path, errno);
  auto vault = std::make_shared<Vault>();
  vault->id = opened_.id;
  vault->name = opened_.name;
  vault->path = opened_.path;
  vault->dir = std::move(dir);
  vault->device = static_cast<std::uint64_t>(st.st_dev);
  vault->inode = static_cast<std::uint64_t>(st.st_ino);
  vault->cache = opened_.cache;
  current_ = std::move(vault);
  return current_;
}

bool is_note_name(std::string_view name) {
  if (name.size() < 4 || name[0] == '.') return false;
  const std::string_view ext = name.substr(name.size() - 3);
  return ext[0] == '.' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'd';
}

std::optional<std::string> note_path_problem(std::string_view path) {
  if (path.empty()) return "the note path is empty";
  if (path.find('\0') != std::string_view::npos) return "the note path contains a NUL byte";
  if (path.front() == '/') return "the note path must be relative to the vault";
  if (path.size() > MAX_NOTE_PATH_BYTES) return "the note path is too long";
  if (!text::is_valid_utf8(path)) return "the note path is not valid UTF-8";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty()) return "the note path has an empty component";
    if (component == "." || component == "..") return "the note path may not contain \".\" or \"..\"";
    if (component.front() == '.') return "the note path names a hidden file or folder";
    if (component.size() > MAX_NOTE_NAME_BYTES) return "a name in the note path is too long";
    if (slash == std::string_view::npos) {
      if (!is_note_name(component)) return "the note path does not name a Markdown note (.md)";
      return std::nullopt;
    }
    start = slash + 1;
  }
}

Error file_failure(std::string_view what, int err) { return file_failure(what, platform::os_error(err)); }

Error file_failure(std::string_view what, const Error& cause) {
  return Error{cause.code, std::string(what) + ": " + cause.message};
}

Result<Fd> open_beneath(int root, std::string_view path, int flags) {
  const std::string p(path);
  int fd = openat2_beneath(root, p.c_str(), flags);
  if (fd < 0 && errno == ENOSYS) fd = walk_nofollow(root, path, flags);
  if (fd >= 0) return Fd(fd);
  return open_failure(errno);
}

std::optional<std::string> relative_real_path(const Vault& vault, int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(MAX_NOTE_PATH_BYTES + vault.path.native().size() + 64, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  const std::string& root = vault.path.native();
  if (target == root) return std::string();
  if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
      (root.back() == '/' || target[root.size()] == '/')) {
    return target.substr(root.size() + (root.back() == '/' ? 0 : 1));
  }
  return std::nullopt;
}

Result<Fd> open_note(const Vault& vault, std::string_view path, int flags) {
  // Most notes are reached without any symbolic link: one call.
  const std::string p(path);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, vault.dir.get(), p.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno == ENOSYS) return open_beneath(vault.dir.get(), path, flags);
  if (errno != ELOOP) return open_failure(errno);

  auto opened = open_beneath(vault.dir.get(), path, flags);
  if (opened.failed()) return opened.error();
  const auto real = relative_real_path(vault, opened.value().get());
  if (!real || note_path_problem(*real)) return not_a_note();
  return opened;
}

Error not_a_note() { return Error{ErrorCode::bad_path, "the note path leads to a file that is not a note"}; }

void for_each_entry(const Vault& vault, const std::function<void(int folder, const std::string& prefix,
                                                                 std::string_view name, unsigned char type)>& visit) {
  // Depth first, with the folders still to read on a stack of paths: each
  // folder is read to its end and closed before the next one is opened, so
  // the walk holds one descriptor however deep the vault is.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const int fd = open_folder_beneath(vault.dir.get(), prefix);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const unsigned char type = entry_type(fd, *entry);
      visit(fd, prefix, name, type);
      // Nothing below a folder whose path is already too long, hidden, or
      // not UTF-8 text could be named in a request.
      if (type == DT_DIR && name[0] != '.' && prefix.size() + name.size() + 1 < MAX_NOTE_PATH_BYTES &&
          text::is_valid_utf8(name)) {
        std::string sub = prefix;
        sub += name;
        sub += '/';
        pending.push_back(std::move(sub));
      }
    }
    ::closedir(dir);
  }
}

namespace {

// The listable entries of one folder (a CachedFolder), sorted as their paths
// sort: a folder's key is its name with a final "/", a note's its name, so
// that a walk in key order, folder by folder, gives the notes in the
// bytewise order of their whole paths (everything below a folder sorts
// together, right where its name followed by "/" does). The types are
// DT_REG or DT_LNK for notes, DT_DIR for folders.
struct FolderListing {
  std::string prefix;  // the folder's path with a final "/"
  std::shared_ptr<const CachedFolder> folder;
  std::size_t next = 0;
};

// Reads the entries of the open folder `fd` (which it closes) at `prefix`
// into `folder`. False when it cannot be read.
bool read_entries(int fd, std::string_view prefix, CachedFolder& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::string keys;
  std::vector<unsigned char> types;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  const std::size_t room = MAX_NOTE_PATH_BYTES - prefix.size();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Hidden entries, "." and ".." included, are never part of a note path.
    if (name[0] == '.') continue;
    const bool maybe_note = is_note_name(name);
    if (!maybe_note && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const unsigned char type = entry_type(::dirfd(dir.get()), *entry);
    const bool is_folder = type == DT_DIR && name.size() + 1 < room;
    const bool note = maybe_note && (type == DT_REG || type == DT_LNK) && name.size() <= room;
    if ((!is_folder && !note) || !text::is_valid_utf8(name)) continue;
    entries.emplace_back(static_cast<std::uint32_t>(keys.size()),
                         static_cast<std::uint32_t>(name.size() + (is_folder ? 1 : 0)));
    types.push_back(is_folder ? static_cast<unsigned char>(DT_DIR) : type);
    keys += name;
    if (is_folder) keys += '/';
  }
  dir.reset();
  // Sort positions, then lay the entries out in that order.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::string_view all = keys;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return all.substr(entries[a].first, entries[a].second) < all.substr(entries[b].first, entries[b].second);
  });
  folder.keys = std::move(keys);
  folder.entries.reserve(order.size());
  folder.types.reserve(order.size());
  for (const std::uint32_t i : order) {
    folder.entries.push_back(entries[i]);
    folder.types.push_back(types[i]);
  }
  return true;
}

// One walk of a vault's folders with the vault's cache: a folder whose
// status is as the last walk saw it is taken from there, and the settled
// folders of this walk replace those of the last when it has finished.
class FolderWalk {
 public:
  explicit FolderWalk(const Vault& vault) : vault_(vault) {
    if (vault.cache) {
      earlier_ = vault.cache->folders(vault.id);
      kept_ = std::make_shared<CachedFolders>();
    }
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk() = default;

  // Hands the folders of a whole walk to the cache.
  void finish() {
    if (kept_) vault_.cache->keep_folders(vault_.id, std::move(kept_), bytes_);
  }

  // True when no earlier walk left folders to compare with: every folder
  // is then read from its entries.
  bool first() const { return !earlier_; }

  // Reads the folder `listing.prefix` of the vault: its notes and the
  // folders a note path can go through. False when it cannot be opened.
  // Safe to call for several folders side by side.
  bool read(FolderListing& listing) {
    Fd fd(open_folder_beneath(vault_.dir.get(), listing.prefix));
    if (!fd) return false;
    struct stat st {};
    const bool stamped = kept_ && ::fstat(fd.get(), &st) == 0;
    const FileStamp stamp = stamped ? FileStamp::of(st) : FileStamp{};
    if (stamped && earlier_) {
      const auto found = earlier_->find(listing.prefix);
      if (found != earlier_->end() && found->second->stamp == stamp) {
        listing.folder = found->second;
        keep(listing.prefix, listing.folder);
        return true;
      }
    }
    auto folder = std::make_shared<CachedFolder>();
    folder->stamp = stamp;
    if (!read_entries(fd.release(), listing.prefix, *folder)) return false;
    if (stamped && vault_.cache->settled(stamp, start_)) keep(listing.prefix, folder);
    listing.folder = std::move(folder);
    return true;
  }

 private:
  void keep(const std::string& prefix, const std::shared_ptr<const CachedFolder>& folder) {
    const std::lock_guard lock(kept_mutex_);
    bytes_ += NoteCache::cost(prefix, *folder);
    kept_->emplace(prefix, folder);
  }

  const Vault& vault_;
  std::mutex kept_mutex_;  // guards kept_ and bytes_ while folders are read side by side
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::shared_ptr<const CachedFolders> earlier_;
  std::shared_ptr<CachedFolders> kept_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

namespace {

using FolderMap = std::unordered_map<std::string, std::shared_ptr<const CachedFolder>>;

// Folders of one level from this many on are read side by side, on up to
// READ_THREADS threads (the caller's among them): on a first walk each folder
// costs a read of its entries, and a vault of many folders is read in a
// fraction of the time it takes one thread.
constexpr std::size_t SIDE_BY_SIDE = 32;
constexpr unsigned READ_THREADS = 8;

// Reads the folders at `prefixes` into `got` (one per prefix; null for one
// that cannot be read), side by side when there are many and nothing of an
// earlier walk is there to compare with. Rethrows what a reading thread
// threw (out of memory).
void read_level(FolderWalk& walk, const std::vector<std::string>& prefixes,
                std::vector<std::shared_ptr<const CachedFolder>>& got) {
  got.assign(prefixes.size(), nullptr);
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < prefixes.size(); i = next++) {
        FolderListing listing;
        listing.prefix = prefixes[i];
        if (walk.read(listing)) got[i] = std::move(listing.folder);
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = prefixes.size();
    }
  };
  std::vector<std::jthread> helpers;
  if (walk.first() && prefixes.size() >= SIDE_BY_SIDE) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const auto count = std::min<std::size_t>({std::min(cores, READ_THREADS) - 1, prefixes.size() / SIDE_BY_SIDE * 4});
    try {
      for (std::size_t t = 0; t < count; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads: those started and this one read the rest.
    }
  }
  work();
  helpers.clear();  // joins them
  if (failure) std::rethrow_exception(failure);
}

// Every folder of the vault that a note path can go through, read a level at
// a time (the root, its folders, theirs, ...), by path with a final "/" ("" for
// the root).
FolderMap read_folders(FolderWalk& walk) {
  FolderMap folders;
  std::vector<std::string> level(1);
  std::vector<std::shared_ptr<const CachedFolder>> got;
  while (!level.empty()) {
    read_level(walk, level, got);
    std::vector<std::string> below;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!got[i]) continue;
      const CachedFolder& folder = *got[i];
      for (std::size_t e = 0; e < folder.entries.size(); ++e) {
        if (folder.types[e] != DT_DIR) continue;
        below.push_back(
            level[i] +
            std::string(std::string_view(folder.keys).substr(folder.entries[e].first, folder.entries[e].second)));
      }
      folders.emplace(std::move(level[i]), std::move(got[i]));
    }
    level = std::move(below);
  }
  return folders;
}

}  // namespace

std::vector<std::string> list_notes(const Vault& vault) {
  // The folders are read first, a level at a time; then their notes are
  // laid out depth first in key order.
  std::vector<std::string> notes;
  FolderWalk walk(vault);
  FolderMap folders = read_folders(walk);
  const auto root = folders.find(std::string());
  if (root == folders.end()) return notes;
  std::vector<FolderListing> stack(1);
  stack.back().folder = root->second;
  while (!stack.empty()) {
    FolderListing& top = stack.back();
    const CachedFolder& folder = *top.folder;
    if (top.next == folder.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const std::string_view key =
        std::string_view(folder.keys).substr(folder.entries[i].first, folder.entries[i].second);
    std::string path;
    path.reserve(top.prefix.size() + key.size());
    path += top.prefix;
    path += key;
    const unsigned char type = folder.types[i];
    if (type == DT_DIR) {
      const auto sub = folders.find(path);
      if (sub == folders.end() || sub->second->entries.empty()) continue;
      FolderListing below;
      below.prefix = std::move(path);
      below.folder = sub->second;
      stack.push_back(std::move(below));
      continue;
    }
    if (type == DT_LNK) {
      // A link is a note when it leads, inside the vault, to a note; where
      // it leads can change without its folder changing, so this is asked
      // on every walk.
      auto opened = open_note(vault, path, O_PATH);
      struct stat st {};
      const Fd* fd = std::get_if<Fd>(&opened);
      if (fd == nullptr || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    notes.push_back(std::move(path));
  }
  walk.finish();
  return notes;
}

}  // namespace ledrix::headless
