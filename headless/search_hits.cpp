#include "headless/search_hits.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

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

ReplyBlocks::~ReplyBlocks() {
  for (char* block : blocks_) ::munmap(block, BLOCK);
}

void ReplyBlocks::append(std::string_view s) {
  while (!s.empty()) {
    if (size_ == blocks_.size() * BLOCK) add_block();
    const std::size_t used = size_ % BLOCK;
    const std::size_t n = std::min(s.size(), BLOCK - used);
    std::memcpy(blocks_.back() + used, s.data(), n);
    size_ += n;
    s.remove_prefix(n);
  }
}

void ReplyBlocks::move_into(std::string& out, std::size_t skip) {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t begin = i * BLOCK;
    const std::size_t end = std::min(size_, begin + BLOCK);
    if (end > skip) {
      const std::size_t from = std::max(begin, skip);
      out.append(blocks_[i] + (from - begin), end - from);
    }
    ::munmap(blocks_[i], BLOCK);
    blocks_[i] = nullptr;
  }
  blocks_.clear();
  size_ = 0;
}

// Maps a block on a huge-page boundary (twice its size, less the ends), so
// that it is filled with a handful of page faults rather than hundreds.
void ReplyBlocks::add_block() {
  blocks_.reserve(blocks_.size() + 1);
  void* mapped = ::mmap(nullptr, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(start) % BLOCK;
  char* const block = offset == 0 ? start : start + (BLOCK - offset);
  if (block != start) ::munmap(start, static_cast<std::size_t>(block - start));
  ::munmap(block + BLOCK, static_cast<std::size_t>(start + 2 * BLOCK - (block + BLOCK)));
  advise_huge_pages(block, BLOCK);
  blocks_.push_back(block);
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

std::string OrderedReply::take() {
  std::string out;
  const std::size_t size = blocks_.size();
  out.reserve(size + 2);
  advise_huge_pages(out.data(), out.capacity());
  out += '[';
  blocks_.move_into(out, 1);
  out += ']';
  return out;
}

std::string OrderedReply::take_spare() {
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

}  // namespace ledrix::headless
