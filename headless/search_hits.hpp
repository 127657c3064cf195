#pragma once

// What a search finds and where it goes: the matcher (headless/search.hpp)
// hands each hit to a sink and knows nothing of how it is shown; the JSON
// printers here are sinks that write the server's reply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/memory_budget.hpp"

namespace ledrix::headless {

// One line of a text that a search matched.
struct Hit {
  std::string_view text;       // the whole text searched, for the lines around the hit
  std::size_t line = 0;        // the line's number, from 1
  std::size_t line_start = 0;  // where the line starts in `text`
  std::string_view content;    // the line, without its break
  std::size_t start = 0;       // the span of the line's first match: byte offsets in the line
  std::size_t end = 0;
};

// Where a scan's hits go, in text order. A sink that wants no more answers
// false; the scan then ends there.
class HitSink {
 public:
  HitSink() = default;
  HitSink(const HitSink&) = default;
  HitSink& operator=(const HitSink&) = default;
  virtual ~HitSink() = default;
  virtual bool take(const Hit& hit) = 0;
};

// Appends hits to a string as comma-separated JSON objects
// {"line","content","start","end"}.
class JsonHits final : public HitSink {
 public:
  explicit JsonHits(std::string& out) : out_(&out) {}
  bool take(const Hit& hit) override;
  std::size_t count() const { return count_; }

 private:
  std::string* out_;
  std::size_t count_ = 0;
};

// The hits of one piece of a search (notes, or a part of one large note),
// printed as the reply shows them and marked so that the reply can take a
// page of them (see OrderedReply). A note with hits is its head
// `,{"vaultId":…,"relativePath":…,"hits":[`, its hits (comma-separated
// {"line","content","start","end"} objects, with "before" and "after", the
// lines around the hit, when asked) and, for a whole note, `]}`.
class PieceHits final : public HitSink {
 public:
  // What a note of the piece is: a whole note, or one of the parts of a
  // large note, in order. A part's hits are numbered from its first line
  // (the reply adds the lines of the parts before it), and its head is kept
  // even when it has no hits.
  enum class Part { whole, first, inner, last };

  // Each hit with up to `context` lines before and after it; once the piece
  // has `most` hits it takes no more.
  void configure(std::size_t context, std::uint64_t most);

  // The note whose hits follow, whose whole text (every line break one line
  // feed) is `text`.
  void begin(std::string_view vault_id, std::string_view path, std::string_view text, Part part = Part::whole);
  bool take(const Hit& hit) override;
  // Closes the note, or takes its head back when it is whole and had no hits.
  void end();

  // The line feeds of the piece's part, when it is one: the lines that the
  // parts after it are numbered on by.
  void set_lines(std::size_t lines) { lines_ = lines; }

  // Forgets the piece's notes and hits (keeping the storage and the
  // configuration).
  void clear();
  std::uint64_t hits() const { return hit_at_.size(); }

 private:
  friend class OrderedReply;
  struct Note {
    std::size_t head = 0;       // where its head begins
    std::size_t first_hit = 0;  // its first hit in `hit_at_`
    std::size_t end = 0;        // where its last hit ends
    Part part = Part::whole;
  };
  std::size_t count(const Note& note) const;
  // Where hit `k` ends: before the comma of the next hit of its note, or at
  // the note's end.
  std::size_t hit_end(std::size_t note, std::size_t k) const;

  std::string text_;
  std::vector<Note> notes_;
  std::vector<std::size_t> hit_at_;    // where each hit begins
  std::vector<std::size_t> hit_line_;  // each hit's line in its part, for parts
  std::string_view note_text_;
  std::size_t context_ = 0;
  std::uint64_t most_ = UINT64_MAX;
  std::size_t lines_ = 0;
  bool parted_ = false;  // it holds a part
};

// The reply as it is assembled, in note order: a sequence of blocks of one
// huge page each, mapped for it alone so that each goes back to the system the
// moment it is unmapped (the allocator would keep freed memory). Each block is
// charged to the memory budget, when there is one, before it is mapped, and
// given back when it is unmapped.
class ReplyBlocks {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  explicit ReplyBlocks(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ReplyBlocks(const ReplyBlocks&) = delete;
  ReplyBlocks& operator=(const ReplyBlocks&) = delete;
  ReplyBlocks(ReplyBlocks&& other) noexcept;
  ReplyBlocks& operator=(ReplyBlocks&& other) noexcept;
  ~ReplyBlocks();

  std::size_t size() const { return size_; }
  // True once a block did not fit the budget: what was to go into it and
  // every later append are lost.
  bool spent() const { return spent_; }
  void append(std::string_view s);
  // Appends the bytes from offset `skip` on to `out`, unmapping each block
  // once it is copied, so that the blocks shrink as `out` grows.
  void move_into(std::string& out, std::size_t skip);

  // The blocks in order: the bytes of block `i`, and its unmapping.
  std::size_t blocks() const { return blocks_.size(); }
  std::string_view block(std::size_t i) const;
  void release(std::size_t i);

 private:
  bool add_block();
  void unmap_all();
  MemoryBudget* budget_ = nullptr;
  std::vector<char*> blocks_;
  std::size_t size_ = 0;
  bool spent_ = false;
};

// The JSON array of a search's notes as the blocks hold them, each note
// written with a comma before it: "[", the blocks' bytes less the first
// comma, "]".
class ArrayReply {
 public:
  explicit ArrayReply(ReplyBlocks blocks) : blocks_(std::move(blocks)) {}

  // The array's length in bytes.
  std::uint64_t size() const { return blocks_.size() == 0 ? 2 : blocks_.size() + 1; }
  bool spent() const { return blocks_.spent(); }
  // The array whole, at once.
  std::string text() &&;
  // The array's next piece ("[", a block, "]"); each block is unmapped when
  // the piece after it is asked for. Empty after the last.
  std::string_view next();

 private:
  ReplyBlocks blocks_;
  std::size_t next_ = 0;  // the piece that comes next: 0 is "[", then the blocks, then "]"
};

// The pieces of a reply, handed over by several threads in any order and
// joined in their order: a piece is numbered by its batch of notes and its
// place in the batch (a batch whose large note is split has pieces before,
// of and after the note's parts). The reply holds the hits of its page:
// those from `offset` on, at most `limit` of them.
class OrderedReply {
 public:
  // The blocks of the reply are charged to `budget` when there is one.
  explicit OrderedReply(MemoryBudget* budget = nullptr) : blocks_(budget) {}

  void set_page(std::uint64_t offset, std::uint64_t limit);

  // Hands over the piece at `place` of `batch`, `last` when it is the
  // batch's last; `piece` comes back cleared (its storage may be another's).
  // True once the joined pieces hold the page and one hit after it: no
  // further piece is needed.
  bool commit(std::size_t batch, std::size_t place, bool last, PieceHits& piece);

  // Whether a hit follows the page, once no further piece is needed or all
  // are committed.
  bool more() const;

  // The JSON array of the committed notes.
  ArrayReply take();

 private:
  struct Waiting {
    PieceHits piece;
    bool last = false;
  };
  // Adds the page's part of the next piece in order.
  void join(PieceHits& piece);
  void join_note(const PieceHits& piece, std::size_t note);
  void join_part(const PieceHits& piece, std::size_t note, std::uint64_t from, std::uint64_t to);
  PieceHits take_spare();

  std::mutex mutex_;
  std::pair<std::size_t, std::size_t> next_{0, 0};  // the batch and place joined next
  std::map<std::pair<std::size_t, std::size_t>, Waiting> waiting_;
  std::vector<PieceHits> spare_;
  std::uint64_t offset_ = 0;
  std::uint64_t end_ = UINT64_MAX;  // the offset after the page
  std::uint64_t seen_ = 0;          // hits joined so far, the page's and others
  bool full_ = false;
  bool open_ = false;           // a parted note's head is written and not yet closed
  std::size_t part_lines_ = 0;  // the lines of the parted note before its next part
  ReplyBlocks blocks_;
};

}  // namespace ledrix::headless
