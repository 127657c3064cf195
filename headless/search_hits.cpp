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

// Appends one hit, {"line":L,"content":C,"start":S,"end":E}, after a comma
// unless it is the first: the fixed parts in two appends around the line's
// text.
void append_hit(std::string& out, bool first, const Hit& hit) {
  char head[48];
  char* p = head;
  if (!first) *p++ = ',';
  p = put(p, "{\"line\":");
  p = put_number(p, hit.line);
  p = put(p, ",\"content\":");
  out.append(head, static_cast<std::size_t>(p - head));
  json_text::append_string(out, hit.content);
  p = head;
  p = put(p, ",\"start\":");
  p = put_number(p, hit.start);
  p = put(p, ",\"end\":");
  p = put_number(p, hit.end);
  *p++ = '}';
  out.append(head, static_cast<std::size_t>(p - head));
}

}  // namespace

bool JsonHits::take(const Hit& hit) {
  append_hit(*out_, count_ == 0, hit);
  ++count_;
  return true;
}

// The hits are written straight after the note's head; a note without hits
// takes its head back.
void JsonNotes::begin(std::string_view vault_id, std::string_view path) {
  mark_ = batch_.size();
  hits_ = 0;
  batch_ += ",{\"vaultId\":";
  json_text::append_string(batch_, vault_id);
  batch_ += ",\"relativePath\":";
  json_text::append_string(batch_, path);
  batch_ += ",\"hits\":[";
}

bool JsonNotes::take(const Hit& hit) {
  append_hit(batch_, hits_ == 0, hit);
  ++hits_;
  return true;
}

void JsonNotes::end() {
  if (hits_ == 0) {
    batch_.resize(mark_);
  } else {
    batch_ += "]}";
  }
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

// A batch that arrives before its turn waits here with its buffer, and its
// thread goes on with a spare one.
void OrderedReply::commit(std::size_t index, std::string& buffer) {
  const std::lock_guard lock(mutex_);
  if (index != next_) {
    waiting_.emplace(index, std::move(buffer));
    buffer = take_spare();
    return;
  }
  blocks_.append(buffer);
  buffer.clear();
  ++next_;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it)) {
    blocks_.append(it->second);
    it->second.clear();
    spare_.push_back(std::move(it->second));
    ++next_;
  }
}

ArrayReply OrderedReply::take() {
  const std::lock_guard lock(mutex_);
  return ArrayReply(std::move(blocks_));
}

std::string OrderedReply::take_spare() {
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

}  // namespace ledrix::headless
