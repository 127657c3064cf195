#include "headless/backlink_index.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ledrix_lib/fd.hpp"

namespace ledrix::headless {
namespace {

// The status of listed notes, each asked of the folder that holds it by the
// note's name alone: the kernel then looks up one name rather than the whole
// path, and the threads of a walk do not all share the one open vault. The
// folder stays open while the notes asked for are in it, as the notes of a
// range in path order mostly are.
class ListedStatus {
 public:
  explicit ListedStatus(const Vault& vault) : vault_(vault) {}

  // The status of the listed note at `path` when it is a regular file that a
  // pass may read, as the cache's lookup asks for it.
  std::optional<FileStamp> of(const std::string& path, std::uint64_t max_bytes) {
    int dir = vault_.dir.get();
    const char* name = path.c_str();
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) {
      const std::string_view folder(path.data(), slash);
      if (!open_ || folder != folder_) {
        folder_.assign(folder);
        folder_fd_.reset(::openat(vault_.dir.get(), folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        open_ = true;
      }
      // A folder that cannot be opened is left to the lookup of the whole
      // path, which fails or finds what is there now.
      if (folder_fd_) {
        dir = folder_fd_.get();
        name += slash + 1;
      }
    }
    return listed_status(dir, name, max_bytes);
  }

 private:
  const Vault& vault_;
  bool open_ = false;   // folder_ has been opened (or tried)
  std::string folder_;  // the folder of the last note asked for, without the final "/"
  Fd folder_fd_;
};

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
  // Which entries link to the target, found before the first status is
  // asked: each entry's targets lie in memory of their own, and their loads
  // overlap when no system call stands between them.
  std::vector<unsigned char> linked(end - begin);
  for (std::size_t i = begin; i < end; ++i) linked[i - begin] = holds(entries_[i].targets, target) ? 1 : 0;
  NoteText text;
  ListedStatus status(vault);
  for (std::size_t i = begin; i < end; ++i) {
    if (stop.stop_requested()) return;
    Entry& e = entries_[i];
    const std::string& path = index_->paths()[i];
    const bool fresh = e.known && status.of(path, max_bytes) == e.stamp;
    // The common case: a note as it was, which does not link to the target.
    if (fresh && !e.recheck && linked[i - begin] == 0) continue;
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
                                                        std::uint32_t target, std::uint64_t max_note_bytes,
                                                        WalkPool& pool, const std::stop_token& stop,
                                                        const Visit& visit) {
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
  const std::size_t parts = pool.parts_for(n);
  std::vector<std::string> pieces(parts);
  pool.run(parts, [&](std::size_t part) {
    walk(vault, target, max_note_bytes, n * part / parts, n * (part + 1) / parts, pieces[part], stop, visit);
  });
  if (stop.stop_requested()) return cancelled;
  // Every entry has been checked against the names that came or went.
  changed_.clear();
  return pieces;
}

WalkPool::~WalkPool() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
}

std::size_t WalkPool::parts_for(std::size_t notes) const {
  return std::clamp<std::size_t>(notes / MIN_PART, 1, std::size_t{threads()} * PARTS_PER_THREAD);
}

bool WalkPool::take_parts(Job& job) {
  std::size_t ran = 0;
  std::exception_ptr failure;
  for (std::size_t part = job.next.fetch_add(1); part < job.parts; part = job.next.fetch_add(1)) {
    ++ran;
    try {
      (*job.work)(part);
    } catch (...) {
      // The parts not yet taken are given up, and the caller of run throws
      // what this one threw.
      failure = std::current_exception();
      const std::size_t taken = std::min(job.next.exchange(job.parts), job.parts);
      ran += job.parts - taken;
      break;
    }
  }
  const std::lock_guard lock(mutex_);
  // No part is left to take: the job leaves the queue, if still in it.
  if (const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.get() == &job; });
      it != jobs_.end()) {
    jobs_.erase(it);
  }
  if (failure && !job.failure) job.failure = failure;
  job.finished += ran;
  return ran > 0 && job.finished == job.parts;
}

void WalkPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = jobs_.front();
    }
    if (take_parts(*job)) done_.notify_all();
  }
}

void WalkPool::run(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts <= 1 || helpers_ == 0) {
    for (std::size_t part = 0; part < parts; ++part) work(part);
    return;
  }
  const auto job = std::make_shared<Job>();
  job->work = &work;
  job->parts = parts;
  {
    const std::lock_guard lock(mutex_);
    while (threads_.size() < helpers_) threads_.emplace_back([this] { serve(); });
    jobs_.push_back(job);
  }
  if (parts - 1 >= helpers_) {
    work_.notify_all();
  } else {
    for (std::size_t i = 1; i < parts; ++i) work_.notify_one();
  }
  take_parts(*job);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return job->finished == job->parts; });
  if (job->failure) std::rethrow_exception(job->failure);
}

}  // namespace ledrix::headless
