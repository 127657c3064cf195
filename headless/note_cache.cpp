#include "headless/note_cache.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "headless/literal_scan.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

// What a note costs beyond its text (counted by the arena) and path: the
// map's node and bucket, the shared note's control block and members.
constexpr std::uint64_t NOTE_OVERHEAD = 160;

std::chrono::system_clock::time_point as_time(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// True when the last change that `stamp` records is more than `quiet`
// older than `read_start`.
bool quiet_for(const FileStamp& stamp, std::chrono::system_clock::time_point read_start,
               std::chrono::nanoseconds quiet) {
  const auto changed = std::max(as_time(stamp.mtime_sec, stamp.mtime_nsec), as_time(stamp.ctime_sec, stamp.ctime_nsec));
  return changed + std::chrono::duration_cast<std::chrono::system_clock::duration>(quiet) < read_start;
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

NoteCache::NoteCache(std::uint64_t budget_bytes, std::chrono::nanoseconds settle, std::chrono::nanoseconds quiet_time)
    : budget_(std::make_shared<Budget>(budget_bytes)),
      arena_(budget_),
      settle_(settle),
      quiet_(std::max(settle, quiet_time)) {}

std::uint64_t NoteCache::cost(std::string_view path, const CachedNote& /*note*/) { return path.size() + NOTE_OVERHEAD; }

std::uint64_t NoteCache::cost(std::string_view path, const CachedFolder& folder) {
  return folder.keys.capacity() + folder.entries.capacity() * sizeof(folder.entries[0]) + folder.types.capacity() +
         path.size() + NOTE_OVERHEAD;
}

NoteCache::Shard& NoteCache::shard_of(std::string_view path) { return shards_[StringHash{}(path) % SHARDS]; }

bool NoteCache::take_room(std::uint64_t bytes) {
  if (!budget_->take(bytes)) return false;
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool NoteCache::settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const {
  return quiet_for(stamp, read_start, settle_);
}

bool NoteCache::quiet(const FileStamp& stamp, std::chrono::system_clock::time_point read_start) const {
  return quiet_for(stamp, read_start, quiet_);
}

std::shared_ptr<const CachedFolders> NoteCache::folders(std::string_view vault_id) const {
  const std::lock_guard lock(folders_mutex_);
  const auto found = folders_.find(vault_id);
  return found == folders_.end() ? nullptr : found->second.folders;
}

void NoteCache::keep_folders(std::string_view vault_id, std::shared_ptr<const CachedFolders> folders,
                             std::uint64_t bytes) {
  const std::lock_guard lock(folders_mutex_);
  KeptFolders& kept = folders_.try_emplace(std::string(vault_id)).first->second;
  // The earlier listings make way first: the new ones replace them.
  budget_->give_back(kept.bytes);
  kept = {};
  if (budget_->take(bytes)) kept = {std::move(folders), bytes};
}

void NoteCache::give_back(std::uint64_t bytes) {
  budget_->give_back(bytes);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<const CachedNote> NoteCache::find(std::string_view vault_id, std::string_view path,
                                                  const FileStamp& now) {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  const auto notes = shard.vaults.find(vault_id);
  if (notes == shard.vaults.end()) return nullptr;
  const auto found = notes->second.find(path);
  if (found == notes->second.end() || !(found->second->stamp == now)) return nullptr;
  found->second->last_used.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return found->second;
}

ArenaText NoteCache::room_for(std::string_view vault_id, std::string_view path, const FileStamp& stamp,
                              std::chrono::system_clock::time_point read_start) {
  // A change this close to the read could be followed by another that
  // leaves the same status behind (within one clock tick, or a store
  // through a shared mapping to a page not yet written back).
  if (!quiet(stamp, read_start) || stamp.size < 0) return {};
  const auto size = static_cast<std::uint64_t>(stamp.size);
  const std::uint64_t wanted = size + path.size() + NOTE_OVERHEAD;
  if (wanted > budget_->limit()) return {};

  // The note's earlier text, if any, is out of date: it goes first.
  forget(shard_of(path), vault_id, path);
  if (!budget_->fits(wanted)) {
    sweep();
    if (!budget_->fits(wanted)) return {};
  }
  return arena_.take(static_cast<std::size_t>(size));
}

bool NoteCache::fits(std::string_view path, std::uint64_t size) const {
  return budget_->fits(size + path.size() + NOTE_OVERHEAD);
}

std::shared_ptr<const CachedNote> NoteCache::keep(std::string_view vault_id, std::string_view path,
                                                  const FileStamp& stamp, ArenaText& text) {
  if (!text || static_cast<std::uint64_t>(stamp.size) != text.view().size()) return nullptr;
  // The passes over the text run outside any lock.
  auto note = std::make_shared<CachedNote>();
  const std::string_view bytes = text.view();
  note->stamp = stamp;
  note->has_cr = bytes.find('\r') != std::string_view::npos;
  note->valid_utf8 = text::is_valid_utf8(bytes);
  note->folds_onto_ascii = headless::folds_onto_ascii(bytes);
  note->bytes = bytes;
  note->storage = std::move(text);
  note->last_used.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const std::uint64_t charged = cost(path, *note);

  Shard& shard = shard_of(path);
  std::unique_lock lock(shard.mutex);
  auto vault_notes = shard.vaults.find(vault_id);
  if (vault_notes == shard.vaults.end()) vault_notes = shard.vaults.emplace(std::string(vault_id), Notes()).first;
  Notes& notes = vault_notes->second;
  auto [slot, fresh] = notes.try_emplace(std::string(path));
  if (!fresh) {
    // Another request kept it meanwhile; keep the one read later.
    give_back(cost(path, *slot->second));
  }
  if (!take_room(charged)) {
    notes.erase(slot);
    lock.unlock();
    text = std::move(note->storage);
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

void NoteCache::forget(std::string_view vault_id, std::string_view path) { forget(shard_of(path), vault_id, path); }

void NoteCache::forget(Shard& shard, std::string_view vault_id, std::string_view path) {
  const std::unique_lock lock(shard.mutex);
  const auto notes = shard.vaults.find(vault_id);
  if (notes == shard.vaults.end()) return;
  const auto found = notes->second.find(path);
  if (found == notes->second.end()) return;
  give_back(cost(path, *found->second));
  notes->second.erase(found);
}

std::uint64_t NoteCache::used_bytes() const { return budget_->used(); }

std::size_t NoteCache::size() const { return count_.load(std::memory_order_relaxed); }

}  // namespace ledrix::headless
