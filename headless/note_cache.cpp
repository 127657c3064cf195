#include "headless/note_cache.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "headless/lines.hpp"
#include "headless/literal_scan.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

// What a note costs beyond its text and path: the map's node and bucket,
// the shared note's control block and members.
constexpr std::uint64_t NOTE_OVERHEAD = 160;

std::chrono::system_clock::time_point as_time(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  s.ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  s.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return s;
}

std::string_view NoteText::lf_text() {
  if (shared_) {
    if (!shared_->has_cr) return shared_->bytes;
    own_ = shared_->bytes;
  }
  normalize_line_breaks(own_);
  return own_;
}

std::string NoteText::take() && {
  if (shared_) return shared_->bytes;
  return std::move(own_);
}

NoteCache::NoteCache(std::uint64_t budget_bytes, std::chrono::nanoseconds settle)
    : budget_(budget_bytes), settle_(settle) {}

std::uint64_t NoteCache::cost(std::string_view path, const CachedNote& note) {
  return note.bytes.capacity() + path.size() + NOTE_OVERHEAD;
}

std::uint64_t NoteCache::cost(std::string_view path, const CachedFolder& folder) {
  return folder.keys.capacity() + folder.entries.capacity() * sizeof(folder.entries[0]) + folder.types.capacity() +
         path.size() + NOTE_OVERHEAD;
}

NoteCache::Shard& NoteCache::shard_of(std::string_view path) { return shards_[StringHash{}(path) % SHARDS]; }

bool NoteCache::reserve(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > budget_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool NoteCache::take_room(std::uint64_t bytes) {
  if (!reserve(bytes)) return false;
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool NoteCache::settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const {
  const auto changed = std::max(as_time(stamp.mtime_sec, stamp.mtime_nsec), as_time(stamp.ctime_sec, stamp.ctime_nsec));
  return changed + std::chrono::duration_cast<std::chrono::system_clock::duration>(settle_) < read_start;
}

std::shared_ptr<const CachedFolders> NoteCache::folders(const Vault& vault) const {
  const std::lock_guard lock(folders_mutex_);
  const auto found = folders_.find(std::string_view(vault.id));
  return found == folders_.end() ? nullptr : found->second.folders;
}

void NoteCache::keep_folders(const Vault& vault, std::shared_ptr<const CachedFolders> folders, std::uint64_t bytes) {
  const std::lock_guard lock(folders_mutex_);
  KeptFolders& kept = folders_.try_emplace(vault.id).first->second;
  // The earlier listings make way first: the new ones replace them.
  used_.fetch_sub(kept.bytes, std::memory_order_relaxed);
  kept = {};
  if (reserve(bytes)) kept = {std::move(folders), bytes};
}

void NoteCache::give_back(std::uint64_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<const CachedNote> NoteCache::find(const Vault& vault, std::string_view path, const FileStamp& now) {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  const auto notes = shard.vaults.find(std::string_view(vault.id));
  if (notes == shard.vaults.end()) return nullptr;
  const auto found = notes->second.find(path);
  if (found == notes->second.end() || !(found->second->stamp == now)) return nullptr;
  found->second->last_used.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return found->second;
}

std::shared_ptr<const CachedNote> NoteCache::keep(const Vault& vault, std::string_view path, const FileStamp& stamp,
                                                  std::chrono::system_clock::time_point read_start,
                                                  std::string& bytes) {
  // A change this close to the read could be followed by another that
  // leaves the same status behind.
  if (!settled(stamp, read_start)) return nullptr;
  if (static_cast<std::uint64_t>(stamp.size) != bytes.size()) return nullptr;  // changed while it was read
  const std::uint64_t wanted = bytes.capacity() + path.size() + NOTE_OVERHEAD;
  if (wanted > budget_) return nullptr;

  // The note's earlier text, if any, is out of date: it goes first.
  Shard& shard = shard_of(path);
  forget(shard, vault, path);
  if (used_.load(std::memory_order_relaxed) + wanted > budget_) {
    sweep();
    if (used_.load(std::memory_order_relaxed) + wanted > budget_) return nullptr;
  }
  // The passes over the text run outside any lock.
  auto note = std::make_shared<CachedNote>();
  note->stamp = stamp;
  note->has_cr = bytes.find('\r') != std::string::npos;
  note->valid_utf8 = text::is_valid_utf8(bytes);
  note->folds_onto_ascii = headless::folds_onto_ascii(bytes);
  note->bytes = std::move(bytes);
  note->last_used.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const std::uint64_t charged = cost(path, *note);

  std::unique_lock lock(shard.mutex);
  Notes& notes = shard.vaults.try_emplace(vault.id).first->second;
  auto [slot, fresh] = notes.try_emplace(std::string(path));
  if (!fresh) {
    // Another request kept it meanwhile; keep the one read later.
    give_back(cost(path, *slot->second));
  }
  if (!take_room(charged)) {
    notes.erase(slot);
    lock.unlock();
    bytes = std::move(note->bytes);
    return nullptr;
  }
  slot->second = note;
  return note;
}

void NoteCache::sweep() {
  // At most once per round of uses (as many as there are notes): notes not
  // used since the previous sweep make room. A full search uses every note
  // it lists, so only notes no longer listed, or out of use, go.
  const std::lock_guard guard(sweep_mutex_);
  const std::uint64_t uses = uses_.load(std::memory_order_relaxed);
  if (uses - last_sweep_ < count_.load(std::memory_order_relaxed)) return;
  for (Shard& shard : shards_) {
    const std::unique_lock lock(shard.mutex);
    for (auto& [id, notes] : shard.vaults) {
      for (auto it = notes.begin(); it != notes.end();) {
        if (it->second->last_used.load(std::memory_order_relaxed) < last_sweep_) {
          give_back(cost(it->first, *it->second));
          it = notes.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  last_sweep_ = uses;
}

void NoteCache::forget(const Vault& vault, std::string_view path) { forget(shard_of(path), vault, path); }

void NoteCache::forget(Shard& shard, const Vault& vault, std::string_view path) {
  const std::unique_lock lock(shard.mutex);
  const auto notes = shard.vaults.find(std::string_view(vault.id));
  if (notes == shard.vaults.end()) return;
  const auto found = notes->second.find(path);
  if (found == notes->second.end()) return;
  give_back(cost(path, *found->second));
  notes->second.erase(found);
}

std::uint64_t NoteCache::used_bytes() const { return used_.load(std::memory_order_relaxed); }

std::size_t NoteCache::size() const { return count_.load(std::memory_order_relaxed); }

Result<void> load_note(const Vault& vault, const std::string& path, std::uint64_t max_bytes, NoteText& text,
                       bool for_read, const std::stop_token& stop) {
  text.shared_.reset();
  if (for_read) {
    if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  }
  NoteCache* const cache = vault.cache.get();
  const Error not_utf8{ErrorCode::not_text, "the note is not valid UTF-8 text"};

  // A search asks for the status by the listed path: the listing has just
  // seen its folders as real folders, and a note is used only when its
  // status names the very file whose text was read before.
  std::optional<FileStamp> listed;
  if (cache != nullptr && !for_read) {
    struct stat st {};
    if (::fstatat(vault.dir.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
      listed = FileStamp::of(st);
      if (auto hit = cache->find(vault, path, *listed)) {
        text.shared_ = std::move(hit);
        return {};
      }
    }
  }

  const auto read_start = std::chrono::system_clock::now();
  struct stat st {};
  auto opened = open_note_file(vault, path, st);
  if (opened.failed()) {
    if (cache != nullptr && opened.error().code == ErrorCode::not_found) cache->forget(vault, path);
    return opened.error();
  }
  const FileStamp stamp = FileStamp::of(st);
  if (cache != nullptr && for_read && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    if (auto hit = cache->find(vault, path, stamp)) {
      if (!hit->valid_utf8) return not_utf8;
      text.shared_ = std::move(hit);
      return {};
    }
  }
  if (auto read = read_note_file(std::get<Fd>(opened).get(), max_bytes, text.own_, stop); read.failed()) return read;
  // A search keeps only notes it will find again by their own status (not
  // through a symbolic link).
  if (cache != nullptr && (for_read || listed == stamp)) {
    if (auto kept = cache->keep(vault, path, stamp, read_start, text.own_)) {
      text.shared_ = std::move(kept);
      if (for_read && !text.shared_->valid_utf8) return not_utf8;
      return {};
    }
  }
  if (for_read && !text::is_valid_utf8(text.own_)) return not_utf8;
  return {};
}

}  // namespace ledrix::headless
