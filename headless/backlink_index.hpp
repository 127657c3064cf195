#pragma once

// The notes each note of a vault links to, kept between requests, so that
// the backlinks of a note are found without reading, parsing or resolving
// again the notes that have not changed.
//
// Freshness: a note's entry is kept only when its text came from the vault's
// note cache, and it carries the cache's stamp of that text. Each pass asks
// the file system for the status of every listed note (one fstatat, as the
// cache itself does) and reads, parses and resolves again only the notes
// whose status is not that stamp, so a note changed behind the server's back
// shows at the next request. A note the cache does not keep (too young, too
// large for the budget, no cache) is read at every pass.
//
// Listings: the entries are numbered as the NoteIndex they were resolved
// against. A new listing renumbers them; a note whose links may name a note
// that came or went (its file name without ".md" stands in a link's target)
// is resolved again, and the others keep their targets.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "headless/note_cache.hpp"
#include "headless/note_links.hpp"
#include "headless/note_read.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

class BacklinkIndex {
 public:
  // Called for a note with a link that resolves to the target: the note's
  // number in the index, its text and its parse; `out` is the piece of the
  // thread that walks the note.
  using Visit =
      std::function<void(std::string& out, std::uint32_t note, const NoteText& text, const NoteLinks& parsed)>;

  struct Limits {
    std::uint64_t max_note_bytes = std::uint64_t{256} << 20;
    unsigned threads = 1;
  };

  // Brings the entries up to `index` (the vault's listing now) and to the
  // notes as they are now, and calls `visit` for every note of `vault` with
  // a link that resolves to the note `target` of `index`. The notes are split
  // into up to `limits.threads` ranges in path order, each walked by a thread
  // into a piece of its own; the pieces come back in the order of their
  // ranges. Notes that cannot be read or parsed are skipped, as a search
  // skips them. unavailable when `stop` is requested before the end (the
  // entries walked so far are kept).
  Result<std::vector<std::string>> linking(const Vault& vault, const std::shared_ptr<const NoteIndex>& index,
                                           std::uint32_t target, const Limits& limits, const std::stop_token& stop,
                                           const Visit& visit);

  // The most notes that may come or go between two passes before every
  // note is resolved again rather than only those that may name them.
  static constexpr std::size_t MOST_CHANGED_NAMES = 32;

 private:
  struct Entry {
    FileStamp stamp;                     // the cache's stamp of the text the targets come from
    std::vector<std::uint32_t> targets;  // the notes its links resolve to, ascending, each once
    bool known = false;                  // the targets stand for the text of `stamp`
    bool recheck = false;                // resolve again when a link may name one of changed_
  };

  // Renumbers the entries for `next`, marking those to check against the
  // names of the notes that came or went.
  void renumber(const std::shared_ptr<const NoteIndex>& next);
  // The pass over the notes `begin` to `end`.
  void walk(const Vault& vault, std::uint32_t target, std::uint64_t max_bytes, std::size_t begin, std::size_t end,
            std::string& out, const std::stop_token& stop, const Visit& visit);
  // Brings `e`, the entry of the note at `path` whose text is `text`, up to
  // that text (`fresh`: its status was the entry's); the parse when the
  // note links to `target`, else null.
  std::shared_ptr<const Result<NoteLinks>> refresh(Entry& e, bool fresh, const std::string& path, const NoteText& text,
                                                   std::uint32_t target, const std::stop_token& stop) const;
  // True when some link of `parsed` may name a note that came or went.
  bool may_name_changed(const NoteLinks& parsed) const;

  // One pass at a time: busy_ while one runs, idle_ when it ends.
  std::mutex mutex_;
  std::condition_variable_any idle_;
  bool busy_ = false;  // guarded by mutex_
  std::shared_ptr<const NoteIndex> index_;
  std::vector<Entry> entries_;  // one for each note of index_
  // The file names, without ".md", of the notes that came or went since
  // the last whole pass.
  std::vector<std::string> changed_;
};

}  // namespace ledrix::headless
