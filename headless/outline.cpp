#include "headless/outline.hpp"

#include <cmark.h>
#include <md4c.h>
#include <sys/random.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "headless/lines.hpp"
#include "ledrix_lib/json_text.hpp"

namespace ledrix::headless {
namespace {

// The line feeds among `size` bytes at `p`. Each of 32 byte counters takes
// up to 255 blocks of 32 bytes before they are summed, a loop that compilers
// turn into vector compares: many times faster than std::count.
std::size_t count_line_feeds(const char* p, std::size_t size) {
  constexpr std::size_t LANES = 32;
  std::size_t total = 0;
  while (size >= LANES) {
    std::array<unsigned char, LANES> lanes{};
    const std::size_t blocks = std::min<std::size_t>(size / LANES, 255);
    for (std::size_t b = 0; b < blocks; ++b, p += LANES) {
      for (std::size_t j = 0; j < LANES; ++j) lanes[j] = static_cast<unsigned char>(lanes[j] + (p[j] == '\n' ? 1 : 0));
    }
    size -= blocks * LANES;
    for (const unsigned char n : lanes) total += n;
  }
  for (; size > 0; --size, ++p) total += *p == '\n' ? 1 : 0;
  return total;
}

// Numbers the lines at offsets of one text, asked in non-decreasing order,
// as LineCounter does, but counting the breaks between two questions many
// bytes at a time.
class LineNumbers {
 public:
  explicit LineNumbers(std::string_view text) : text_(text) {}

  // The 1-based line that holds the byte at `offset`.
  std::size_t line_at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset > pos_) {
      line_ += line_breaks_in(text_, pos_, offset);
      pos_ = offset;
    }
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// The end of the line that starts at `from`: the offset of its break, or the
// text's size.
std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t at = text.find_first_of("\r\n", from);
  return at == std::string_view::npos ? text.size() : at;
}

// The offset just past the break at `end` (a line end of `text`).
std::size_t next_line(std::string_view text, std::size_t end) {
  if (end >= text.size()) return text.size();
  return end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
}

// Length of the front-matter block at the start of `text`, and the number
// of lines it spans; {0, 0} when there is none.
std::pair<std::size_t, int> front_matter(std::string_view text) {
  std::size_t end = line_end(text, 0);
  if (text.substr(0, end) != "---" || end == text.size()) return {0, 0};
  int lines = 1;
  std::size_t pos = next_line(text, end);
  while (pos < text.size()) {
    end = line_end(text, pos);
    ++lines;
    const std::string_view line = text.substr(pos, end - pos);
    if (line == "---" || line == "...") return {next_line(text, end), lines};
    pos = next_line(text, end);
  }
  return {0, 0};
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// The text of a named character reference such as "&hellip;", as the
// CommonMark reference parser reads it (the name itself when it names no
// character). A reference alone is one short paragraph of plain text to it.
std::string named_reference(std::string_view entity) {
  const std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parse_document(entity.data(), entity.size(), 0));
  std::string out;
  cmark_node* paragraph = doc ? cmark_node_first_child(doc.get()) : nullptr;
  for (cmark_node* n = paragraph ? cmark_node_first_child(paragraph) : nullptr; n != nullptr; n = cmark_node_next(n)) {
    if (const char* literal = cmark_node_get_literal(n)) out += literal;
  }
  return out.empty() ? std::string(entity) : out;
}

// The text of a character reference that md4c reports: "&#123;", "&#x1F;"
// or "&name;".
void append_reference(std::string& out, std::string_view entity, std::unordered_map<std::string, std::string>& named) {
  if (entity.size() >= 4 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    std::uint32_t cp = 0;
    for (char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
      const unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      cp = cp * (hex ? 16 : 10) + digit;
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never overflows
    }
    append_utf8(out, cp);
    return;
  }
  constexpr std::size_t CACHE_LIMIT = 4096;
  const std::string key(entity);
  if (auto it = named.find(key); it != named.end()) {
    out += it->second;
    return;
  }
  std::string text = named_reference(entity);
  out += text;
  if (named.size() < CACHE_LIMIT) named.emplace(key, std::move(text));
}

// What the parser's callbacks collect.
struct Collector {
  Collector(std::string_view markdown, int skipped, const std::stop_token& stop_token)
      : body(markdown), skipped_lines(skipped), lines(markdown), stop(&stop_token) {}

  std::string_view body;  // the Markdown after the front matter
  int skipped_lines = 0;  // lines of the front matter
  LineNumbers lines;
  const std::stop_token* stop = nullptr;
  std::size_t calls = 0;
  bool stopped = false;

  std::vector<Heading> headings;
  int heading_depth = 0;  // > 0 inside a heading
  bool heading_located = false;
  bool heading_has_text = false;
  std::size_t empty_from = 0;  // where the line of the next empty heading is looked for
  std::size_t seen_end = 0;    // just past the last source text handed to a callback
  bool seen_any = false;
  std::unordered_map<std::string, std::string> named;

  // Offset of `p` in the body, when it points into it (md4c also hands out
  // constant texts of its own, for breaks).
  bool offset_of(const char* p, std::size_t& offset) const {
    if (p < body.data() || p >= body.data() + body.size()) return false;
    offset = static_cast<std::size_t>(p - body.data());
    return true;
  }

  // Offset of the NUL byte that md4c handed out as its own replacement
  // text: the first one past the source text seen last.
  bool offset_of_nul(std::size_t& offset) const {
    const std::size_t at = body.find('\0', seen_any ? seen_end : 0);
    if (at == std::string_view::npos) return false;
    offset = at;
    return true;
  }

  int line_of(std::size_t offset) { return static_cast<int>(lines.line_at(offset)) + skipped_lines; }

  // The line of a heading that gave no source text (such as "#" alone): the
  // first line after the text seen last whose first mark, past indentation,
  // block quote and list markers, is "#".
  int line_of_empty_heading() {
    std::size_t pos = 0;
    if (seen_any) pos = next_line(body, line_end(body, seen_end == 0 ? 0 : seen_end - 1));
    if (pos < empty_from) pos = empty_from;
    while (pos < body.size()) {
      const std::size_t end = line_end(body, pos);
      empty_from = next_line(body, end);
      std::size_t i = pos;
      while (i < end) {
        const char c = body[i];
        if (c == ' ' || c == '\t' || c == '>' || c == '-' || c == '+' || c == '*' || c == '.' || c == ')' ||
            (c >= '0' && c <= '9')) {
          ++i;
        } else {
          break;
        }
      }
      if (i < end && body[i] == '#') return line_of(pos);
      pos = next_line(body, end);
    }
    return line_of(body.size());
  }
};

int on_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if (type != MD_BLOCK_H) return 0;
  if (c.heading_depth++ == 0) {
    Heading h;
    h.level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
    c.headings.push_back(std::move(h));
    c.heading_located = false;
    c.heading_has_text = false;
  }
  return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if (type != MD_BLOCK_H || c.heading_depth == 0) return 0;
  if (--c.heading_depth == 0) {
    Heading& h = c.headings.back();
    if (!c.heading_located) h.line = c.line_of_empty_heading();
    while (!h.text.empty() && (h.text.back() == ' ' || h.text.back() == '\t')) h.text.pop_back();
  }
  return 0;
}

int on_span(MD_SPANTYPE, void*, void*) { return 0; }

// Adds a text of the heading being parsed to it; `offset`, when given, is
// where the text is in the body.
void add_heading_text(Collector& c, MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE size, const std::size_t* offset) {
  Heading& h = c.headings.back();
  const bool first = !c.heading_has_text;
  c.heading_has_text = true;
  if (offset != nullptr && !c.heading_located) {
    h.line = c.line_of(*offset);
    c.heading_located = true;
  }
  // The space or tab after the opening "#" marks is not part of the text.
  if (type == MD_TEXT_NORMAL && first) {
    while (size > 0 && (*p == ' ' || *p == '\t')) {
      ++p;
      --size;
    }
  }
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE:
    case MD_TEXT_LATEXMATH:
      h.text.append(p, size);
      break;
    case MD_TEXT_NULLCHAR:
      h.text += "\xEF\xBF\xBD";
      break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
      h.text += ' ';
      break;
    case MD_TEXT_ENTITY:
      append_reference(h.text, std::string_view(p, size), c.named);
      break;
    case MD_TEXT_HTML:
      break;
  }
}

// Outside a heading, a text only tells where the parse stands (the line of
// an empty heading is looked for past it).
int on_text(MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE size, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if ((++c.calls & 4095) == 0 && c.stop->stop_requested()) {
    c.stopped = true;
    return 1;
  }
  std::size_t offset = 0;
  const bool in_source = c.offset_of(p, offset) || (type == MD_TEXT_NULLCHAR && c.offset_of_nul(offset));
  if (c.heading_depth > 0) add_heading_text(c, type, p, size, in_source ? &offset : nullptr);
  if (in_source) {
    c.seen_end = offset + size;
    c.seen_any = true;
  }
  return 0;
}

}  // namespace

std::size_t line_breaks_in(std::string_view text, std::size_t from, std::size_t to) {
  const char* const begin = text.data() + from;
  const char* const end = text.data() + to;
  std::size_t count = count_line_feeds(begin, to - from);
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    if (p + 1 == text.data() + text.size() || p[1] != '\n') ++count;
  }
  return count;
}

Result<std::vector<Heading>> outline(std::string_view markdown, const std::stop_token& stop) {
  const auto [skip, skipped_lines] = front_matter(markdown);
  // Ends where the string ends, before its NUL.
  const std::string_view body = std::string_view(markdown).substr(skip);
  if (body.size() > std::numeric_limits<MD_SIZE>::max()) {
    return Error{ErrorCode::too_large, "the note is too large for an outline"};
  }
  Collector collector(body, skipped_lines, stop);
  MD_PARSER parser{};
  parser.flags = 0;  // plain CommonMark
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_span;
  parser.leave_span = on_span;
  parser.text = on_text;
  const int rc = md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &collector);
  if (collector.stopped || stop.stop_requested()) return Error{ErrorCode::unavailable, "the request was cancelled"};
  if (rc != 0) return Error{ErrorCode::internal, "cannot parse the note"};
  return std::move(collector.headings);
}

namespace {

// A seed that no one outside the process knows.
std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(::getpid());
  }
  return seed;
}

// The bytes an outline holds.
std::uint64_t bytes_of(const std::vector<Heading>& headings) {
  // A text longer than a string holds within itself has storage of its own.
  static const std::size_t in_place = std::string().capacity();
  std::uint64_t bytes = sizeof(std::vector<Heading>) + headings.capacity() * sizeof(Heading);
  for (const Heading& h : headings) {
    if (h.text.capacity() > in_place) bytes += h.text.capacity() + 1;
  }
  return bytes;
}

}  // namespace

OutlineMemo::OutlineMemo(std::size_t most_entries, std::uint64_t most_bytes, std::size_t min_text_bytes)
    : most_entries_(most_entries), most_bytes_(most_bytes), min_text_bytes_(min_text_bytes), seed_(random_seed()) {}

OutlineMemo::Key OutlineMemo::key_of(std::string_view text) const {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(text.data(), text.size(), seed_);
  return Key{text.size(), hash.low64, hash.high64};
}

std::shared_ptr<const Result<std::vector<Heading>>> OutlineMemo::headings(std::string_view text,
                                                                          const std::stop_token& stop) {
  if (text.size() < min_text_bytes_ || most_entries_ == 0) {
    return std::make_shared<const Result<std::vector<Heading>>>(outline(text, stop));
  }
  const Key key = key_of(text);
  {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      std::rotate(it, it + 1, entries_.end());
      return entries_.back().headings;
    }
  }
  auto made = std::make_shared<const Result<std::vector<Heading>>>(outline(text, stop));
  if (made->failed()) return made;
  const std::uint64_t bytes = bytes_of(made->value());
  if (bytes > most_bytes_) return made;
  const std::lock_guard lock(mutex_);
  // Another request may have kept the same outline meanwhile.
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) return made;
  while (!entries_.empty() && (entries_.size() >= most_entries_ || used_ + bytes > most_bytes_)) {
    used_ -= entries_.front().bytes;
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{key, made, bytes});
  used_ += bytes;
  return made;
}

std::size_t OutlineMemo::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t OutlineMemo::used_bytes() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

OutlineMemo& OutlineMemo::shared() {
  static OutlineMemo memo;
  return memo;
}

std::string outline_json(const std::vector<Heading>& headings) {
  std::string out = "[";
  for (const Heading& h : headings) {
    if (out.size() > 1) out += ',';
    out += "{\"level\":";
    json_text::append_number(out, static_cast<unsigned>(h.level));
    out += ",\"text\":";
    json_text::append_string(out, h.text);
    out += ",\"line\":";
    json_text::append_number(out, static_cast<unsigned>(h.line));
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ledrix::headless
