#include "headless/search_hits.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/json_text.hpp"

namespace ledrix::headless {
namespace {

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_number(char* p, std::size_t n) { return std::to_chars(p, p + 20, n).ptr; }

// The length of `{"line":`, after which a part's hit has its number put in
// when the reply joins it.
constexpr std::size_t LINE_AT = 8;

// Appends one hit, {"line":L,"content":C,"start":S,"end":E}, after a comma
// unless it is the first: the fixed parts in two appends around the line's
// text. Without `numbered` the line's number is left out.
void append_hit(std::string& out, bool first, const Hit& hit, bool numbered = true) {
  char head[48];
  char* p = head;
  if (!first) *p++ = ',';
  p = put(p, "{\"line\":");
  if (numbered) p = put_number(p, hit.line);
  p = put(p, ",\"content\":");
  out.append(head, static_cast<std::size_t>(p - head));
  json_text::append_string(out, hit.content);
  p = head;
  p = put(p, ",\"start\":");
  p = put_number(p, hit.start);
  p = put(p, ",\"end\":");
  p = put_number(p, hit.end);
  out.append(head, static_cast<std::size_t>(p - head));
}

// Appends the lines of `text` from `from` to `to` (each a line start, or the
// text's end) as a JSON array of strings.
void append_lines(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  out += '[';
  for (std::size_t at = from; at < to;) {
    const void* nl = std::memchr(text.data() + at, '\n', to - at);
    const std::size_t end = nl == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    if (at > from) out += ',';
    json_text::append_string(out, text.substr(at, end - at));
    at = end + 1;
  }
  out += ']';
}

// Appends "before" and "after": up to `context` lines of `text` on each side
// of the hit's line. A line feed at the text's end starts no further line.
void append_context(std::string& out, std::string_view text, const Hit& hit, std::size_t context) {
  std::size_t from = hit.line_start;
  for (std::size_t n = 0; n < context && from > 0; ++n) {
    const void* nl = from > 1 ? ::memrchr(text.data(), '\n', from - 1) : nullptr;
    from = nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  out += ",\"before\":";
  append_lines(out, text, from, hit.line_start);
  const std::size_t after = std::min(text.size(), hit.line_start + hit.content.size() + 1);
  std::size_t to = after;
  for (std::size_t n = 0; n < context && to < text.size(); ++n) {
    const void* nl = std::memchr(text.data() + to, '\n', text.size() - to);
    to = nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  out += ",\"after\":";
  append_lines(out, text, after, to);
}

}  // namespace

bool JsonHits::take(const Hit& hit) {
  append_hit(*out_, count_ == 0, hit);
  *out_ += '}';
  ++count_;
  return true;
}

void PieceHits::configure(std::size_t context, std::uint64_t most) {
  context_ = context;
  most_ = most;
}

// The hits are written straight after the note's head; a whole note without
// hits takes its head back.
void PieceHits::begin(std::string_view vault_id, std::string_view path, std::string_view text, Part part) {
  Note& note = notes_.emplace_back();
  note.head = text_.size();
  note.first_hit = hit_at_.size();
  note.part = part;
  if (part != Part::whole) parted_ = true;
  note_text_ = text;
  text_ += ",{\"vaultId\":";
  json_text::append_string(text_, vault_id);
  text_ += ",\"relativePath\":";
  json_text::append_string(text_, path);
  text_ += ",\"hits\":[";
  note.end = text_.size();
}

bool PieceHits::take(const Hit& hit) {
  Note& note = notes_.back();
  const bool first = hit_at_.size() == note.first_hit;
  hit_at_.push_back(text_.size() + (first ? 0 : 1));
  const bool part = note.part != Part::whole;
  if (part) hit_line_.push_back(hit.line);
  append_hit(text_, first, hit, !part);
  if (context_ > 0) append_context(text_, note_text_, hit, context_);
  text_ += '}';
  note.end = text_.size();
  return hit_at_.size() < most_;
}

void PieceHits::end() {
  const Note& note = notes_.back();
  if (note.part != Part::whole) return;
  if (count(note) == 0) {
    text_.resize(note.head);
    notes_.pop_back();
  } else {
    text_ += "]}";
  }
}

void PieceHits::clear() {
  text_.clear();
  notes_.clear();
  hit_at_.clear();
  hit_line_.clear();
  note_text_ = {};
  lines_ = 0;
  parted_ = false;
}

std::size_t PieceHits::count(const Note& note) const {
  const std::size_t next = &note == &notes_.back() ? hit_at_.size() : (&note + 1)->first_hit;
  return next - note.first_hit;
}

std::size_t PieceHits::hit_end(std::size_t note, std::size_t k) const {
  const Note& n = notes_[note];
  return k + 1 < n.first_hit + count(n) ? hit_at_[k + 1] - 1 : n.end;
}

ReplyBlocks::ReplyBlocks(ReplyBlocks&& other) noexcept
    : budget_(other.budget_),
      blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      spent_(std::exchange(other.spent_, false)) {
  other.blocks_.clear();
}

ReplyBlocks& ReplyBlocks::operator=(ReplyBlocks&& other) noexcept {
  if (this != &other) {
    unmap_all();
    budget_ = other.budget_;
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    spent_ = std::exchange(other.spent_, false);
  }
  return *this;
}

ReplyBlocks::~ReplyBlocks() { unmap_all(); }

void ReplyBlocks::unmap_all() {
  for (std::size_t i = 0; i < blocks_.size(); ++i) release(i);
  blocks_.clear();
}

void ReplyBlocks::append(std::string_view s) {
  while (!s.empty() && !spent_) {
    if (size_ == blocks_.size() * BLOCK && !add_block()) {
      spent_ = true;
      return;
    }
    const std::size_t used = size_ % BLOCK;
    const std::size_t n = std::min(s.size(), BLOCK - used);
    std::memcpy(blocks_.back() + used, s.data(), n);
    size_ += n;
    s.remove_prefix(n);
  }
}

void ReplyBlocks::move_into(std::string& out, std::size_t skip) {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::string_view bytes = block(i);
    const std::size_t begin = i * BLOCK;
    if (begin + bytes.size() > skip) out.append(bytes.substr(skip > begin ? skip - begin : 0));
    release(i);
  }
  blocks_.clear();
  size_ = 0;
}

std::string_view ReplyBlocks::block(std::size_t i) const {
  if (blocks_[i] == nullptr) return {};
  const std::size_t begin = i * BLOCK;
  return {blocks_[i], std::min(size_, begin + BLOCK) - begin};
}

void ReplyBlocks::release(std::size_t i) {
  if (blocks_[i] == nullptr) return;
  ::munmap(blocks_[i], BLOCK);
  blocks_[i] = nullptr;
  if (budget_ != nullptr) budget_->give(BLOCK);
}

// Maps a block on a huge-page boundary (twice its size, less the ends), so
// that it is filled with a handful of page faults rather than hundreds.
bool ReplyBlocks::add_block() {
  blocks_.reserve(blocks_.size() + 1);
  if (budget_ != nullptr && !budget_->take(BLOCK)) return false;
  void* mapped = ::mmap(nullptr, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    if (budget_ != nullptr) budget_->give(BLOCK);
    throw std::bad_alloc();
  }
  char* const start = static_cast<char*>(mapped);
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(start) % BLOCK;
  char* const block = offset == 0 ? start : start + (BLOCK - offset);
  if (block != start) ::munmap(start, static_cast<std::size_t>(block - start));
  ::munmap(block + BLOCK, static_cast<std::size_t>(start + 2 * BLOCK - (block + BLOCK)));
  advise_huge_pages(block, BLOCK);
  blocks_.push_back(block);
  return true;
}

std::string ArrayReply::text() && {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  advise_huge_pages(out.data(), out.capacity());
  out += '[';
  blocks_.move_into(out, 1);
  out += ']';
  return out;
}

std::string_view ArrayReply::next() {
  const std::size_t count = blocks_.blocks();
  for (;;) {
    // The piece before this one is written by now.
    if (next_ >= 2 && next_ - 2 < count) blocks_.release(next_ - 2);
    const std::size_t piece = next_;
    if (piece > count + 1) return {};
    ++next_;
    if (piece == 0) return "[";
    if (piece == count + 1) return "]";
    std::string_view bytes = blocks_.block(piece - 1);
    if (piece == 1) bytes.remove_prefix(std::min<std::size_t>(1, bytes.size()));
    if (!bytes.empty()) return bytes;
  }
}

void OrderedReply::set_page(std::uint64_t offset, std::uint64_t limit) {
  offset_ = offset;
  end_ = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
}

// A piece that arrives before its turn waits here with its storage, and its
// thread goes on with a spare one.
bool OrderedReply::commit(std::size_t batch, std::size_t place, bool last, PieceHits& piece) {
  const std::lock_guard lock(mutex_);
  const std::pair key{batch, place};
  if (key != next_) {
    Waiting& waiting = waiting_[key];
    std::swap(waiting.piece, piece);
    waiting.last = last;
    piece = take_spare();
    return full_;
  }
  join(piece);
  piece.clear();
  next_ = last ? std::pair{batch + 1, std::size_t{0}} : std::pair{batch, place + 1};
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it)) {
    join(it->second.piece);
    it->second.piece.clear();
    next_ = it->second.last ? std::pair{next_.first + 1, std::size_t{0}} : std::pair{next_.first, next_.second + 1};
    spare_.push_back(std::move(it->second.piece));
  }
  return full_;
}

bool OrderedReply::more() const { return full_; }

// A piece wholly inside the page goes in as it is; otherwise note by note,
// each cut to the page. Once the page is complete, a parted note open in it
// is closed, and the reply counts on until it has seen one hit more.
void OrderedReply::join(PieceHits& piece) {
  if (full_) return;
  const std::uint64_t hits = piece.hits();
  if (!piece.parted_ && seen_ >= offset_ && hits <= end_ - seen_) {
    blocks_.append(piece.text_);
    seen_ += hits;
  } else {
    for (std::size_t note = 0; note < piece.notes_.size(); ++note) join_note(piece, note);
  }
  if (seen_ >= end_ && open_) {
    blocks_.append("]}");
    open_ = false;
  }
  full_ = seen_ > end_;
}

void OrderedReply::join_note(const PieceHits& piece, std::size_t note) {
  const PieceHits::Note& n = piece.notes_[note];
  const std::uint64_t count = piece.count(n);
  const std::uint64_t from = offset_ > seen_ ? std::min(offset_ - seen_, count) : 0;
  const std::uint64_t to = end_ > seen_ ? std::min(end_ - seen_, count) : 0;
  if (n.part != PieceHits::Part::whole) {
    join_part(piece, note, from, to);
  } else if (from < to) {
    const std::string_view text = piece.text_;
    const std::size_t first = n.first_hit;
    blocks_.append(text.substr(n.head, piece.hit_at_[first] - n.head));
    const std::size_t begin = piece.hit_at_[first + from];
    blocks_.append(text.substr(begin, piece.hit_end(note, first + to - 1) - begin));
    blocks_.append("]}");
  }
  seen_ += count;
}

// A part's hits from `from` to `to`, each with its line's number in the
// whole note; the note's head before the first of them, and its end after
// its last part.
void OrderedReply::join_part(const PieceHits& piece, std::size_t note, std::uint64_t from, std::uint64_t to) {
  const PieceHits::Note& n = piece.notes_[note];
  if (n.part == PieceHits::Part::first) {
    open_ = false;
    part_lines_ = 0;
  }
  const std::string_view text = piece.text_;
  char number[24];
  for (std::uint64_t i = from; i < to; ++i) {
    const std::size_t k = n.first_hit + i;
    if (!open_) {
      blocks_.append(text.substr(n.head, piece.hit_at_[n.first_hit] - n.head));
      open_ = true;
    } else {
      blocks_.append(",");
    }
    const std::size_t at = piece.hit_at_[k];
    blocks_.append(text.substr(at, LINE_AT));
    char* const digits_end = std::to_chars(number, number + sizeof number, part_lines_ + piece.hit_line_[k]).ptr;
    blocks_.append(std::string_view(number, static_cast<std::size_t>(digits_end - number)));
    blocks_.append(text.substr(at + LINE_AT, piece.hit_end(note, k) - at - LINE_AT));
  }
  part_lines_ += piece.lines_;
  if (n.part == PieceHits::Part::last && open_) {
    blocks_.append("]}");
    open_ = false;
  }
}

ArrayReply OrderedReply::take() {
  const std::lock_guard lock(mutex_);
  return ArrayReply(std::move(blocks_));
}

PieceHits OrderedReply::take_spare() {
  if (spare_.empty()) return {};
  PieceHits buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

}  // namespace ledrix::headless
