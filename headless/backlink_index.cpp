#include "headless/backlink_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace ledrix::headless {
namespace {

// The status of the listed note at `path` when it is a regular file that a
// pass may read, as the cache's lookup asks for it.
std::optional<FileStamp> listed_stamp(const Vault& vault, const std::string& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstatat(vault.dir.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  return FileStamp::of(st);
}

bool holds(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// The notes the links of `parsed`, the parse of the note at `from`, resolve to.
std::vector<std::uint32_t> resolved_targets(const NoteLinks& parsed, const NoteIndex& index, std::string_view from) {
  std::vector<std::uint32_t> targets;
  targets.reserve(parsed.links.size());
  for (const Link& link : parsed.links) {
    if (const Resolution r = index.resolve(link, from); r.resolved()) targets.push_back(r.note);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  targets.shrink_to_fit();
  return targets;
}

// True when a link of `parsed`, the parse of the note at `from`, resolves to
// the note `target`.
bool links_to(const NoteLinks& parsed, const NoteIndex& index, std::string_view from, std::uint32_t target) {
  const std::string_view stem = note_stem(index.paths()[target]);
  return std::any_of(parsed.links.begin(), parsed.links.end(), [&](const Link& link) {
    return may_name(link, stem) && index.resolve(link, from).note == target;
  });
}

}  // namespace

bool BacklinkIndex::may_name_changed(const NoteLinks& parsed) const {
  return std::any_of(parsed.links.begin(), parsed.links.end(), [&](const Link& link) {
    return std::any_of(changed_.begin(), changed_.end(), [&](const std::string& stem) { return may_name(link, stem); });
  });
}

namespace {

// The number in `after` of each note of `before` (NONE for one that is
// gone), both listings sorted, and the stems of the notes that came or went
// added to `changed`.
std::vector<std::uint32_t> renumbering(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                       std::vector<std::string>& changed) {
  std::vector<std::uint32_t> renumbered(before.size(), Resolution::NONE);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i] < after[j])) {
      changed.emplace_back(note_stem(before[i++]));
    } else if (i == before.size() || after[j] < before[i]) {
      changed.emplace_back(note_stem(after[j++]));
    } else {
      renumbered[i++] = static_cast<std::uint32_t>(j++);
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return renumbered;
}

}  // namespace

void BacklinkIndex::renumber(const std::shared_ptr<const NoteIndex>& next) {
  std::vector<Entry> entries(next->paths().size());
  // Beyond a few names, resolving every note again is cheaper than
  // comparing every link with each of them.
  const std::vector<std::uint32_t> renumbered =
      index_ ? renumbering(index_->paths(), next->paths(), changed_) : std::vector<std::uint32_t>();
  const bool keep = index_ && changed_.size() <= MOST_CHANGED_NAMES;
  if (!keep) changed_.clear();
  for (std::size_t k = 0; keep && k < renumbered.size(); ++k) {
    if (renumbered[k] == Resolution::NONE || !entries_[k].known) continue;
    Entry& moved = entries[renumbered[k]];
    moved = std::move(entries_[k]);
    // The notes that stayed keep their order, so the numbers stay ascending.
    std::vector<std::uint32_t> targets;
    targets.reserve(moved.targets.size());
    for (const std::uint32_t t : moved.targets) {
      if (renumbered[t] != Resolution::NONE) targets.push_back(renumbered[t]);
    }
    moved.targets = std::move(targets);
    moved.recheck = moved.recheck || !changed_.empty();
  }
  index_ = next;
  entries_ = std::move(entries);
}

std::shared_ptr<const Result<NoteLinks>> BacklinkIndex::refresh(Entry& e, bool fresh, const std::string& path,
                                                                const NoteText& text, std::uint32_t target,
                                                                const std::stop_token& stop) const {
  auto parsed = parsed_links(text, stop);
  const CachedNote* kept = text.cached();
  if (parsed->failed()) {
    // A parse cut short is tried again; another failure stays while the
    // text does.
    e = Entry{};
    if (kept != nullptr && parsed->error().code != ErrorCode::unavailable) {
      e.stamp = kept->stamp;
      e.known = true;
    }
    return nullptr;
  }
  if (kept == nullptr) {
    // Nothing is kept for a text the cache does not keep: only the links
    // that may name the target are resolved.
    e = Entry{};
    return links_to(parsed->value(), *index_, path, target) ? parsed : nullptr;
  }
  if (!(fresh && kept->stamp == e.stamp) || (e.recheck && may_name_changed(parsed->value()))) {
    e.targets = resolved_targets(parsed->value(), *index_, path);
    e.stamp = kept->stamp;
    e.known = true;
  }
  e.recheck = false;
  return holds(e.targets, target) ? parsed : nullptr;
}

void BacklinkIndex::walk(const Vault& vault, std::uint32_t target, std::uint64_t max_bytes, std::size_t begin,
                         std::size_t end, std::string& out, const std::stop_token& stop, const Visit& visit) {
  NoteText text;
  for (std::size_t i = begin; i < end; ++i) {
    if (stop.stop_requested()) return;
    Entry& e = entries_[i];
    const std::string& path = index_->paths()[i];
    const bool fresh = e.known && listed_stamp(vault, path, max_bytes) == e.stamp;
    // The common case: a note as it was, which does not link to the target.
    if (fresh && !e.recheck && !holds(e.targets, target)) continue;
    if (load_listed_note(vault, path, max_bytes, text, stop).failed()) {
      e = Entry{};
      continue;
    }
    if (const auto parsed = refresh(e, fresh, path, text, target, stop)) {
      visit(out, static_cast<std::uint32_t>(i), text, parsed->value());
    }
  }
}

Result<std::vector<std::string>> BacklinkIndex::linking(const Vault& vault,
                                                        const std::shared_ptr<const NoteIndex>& index,
                                                        std::uint32_t target, const Limits& limits,
                                                        const std::stop_token& stop, const Visit& visit) {
  const Error cancelled{ErrorCode::unavailable, "the request was cancelled"};
  {
    std::unique_lock lock(mutex_);
    if (!idle_.wait(lock, stop, [this] { return !busy_; })) return cancelled;
    busy_ = true;
  }
  struct Done {
    BacklinkIndex& index;
    ~Done() {
      {
        const std::lock_guard lock(index.mutex_);
        index.busy_ = false;
      }
      index.idle_.notify_one();
    }
  } done{*this};
  if (index != index_) renumber(index);
  const std::size_t n = entries_.size();
  // Small vaults are not worth a thread.
  constexpr std::size_t NOTES_PER_THREAD = 256;
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(limits.threads, n / NOTES_PER_THREAD));
  std::vector<std::string> pieces(parts);
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part) {
      helpers.emplace_back([&, part] {
        walk(vault, target, limits.max_note_bytes, n * part / parts, n * (part + 1) / parts, pieces[part], stop, visit);
      });
    }
    walk(vault, target, limits.max_note_bytes, 0, n / parts, pieces[0], stop, visit);
  }
  if (stop.stop_requested()) return cancelled;
  // Every entry has been checked against the names that came or went.
  changed_.clear();
  return pieces;
}

}  // namespace ledrix::headless
