#include "headless/search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "headless/json_text.hpp"

namespace ledrix::headless {
namespace {

// Room for the automata of large case-folded patterns; a DFA that runs out of
// memory makes RE2 fall back to much slower matching.
constexpr int64_t RE2_MEMORY = 64 << 20;

re2::RE2::Options options_for(bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_never_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(RE2_MEMORY);
  return options;
}

// Reads the whole file into `buffer`, reusing its storage; false when it
// cannot be read (the note is then skipped).
bool read_file(int root, const std::string& path, std::string& buffer) {
  auto opened = open_beneath(root, path, O_RDONLY | O_NONBLOCK);
  Fd* fd = std::get_if<Fd>(&opened);
  if (fd == nullptr) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  buffer.resize(size);
  std::size_t got = 0;
  for (;;) {
    if (got == buffer.size()) buffer.resize(buffer.size() + 65536);  // the file grew
    const ssize_t n = ::read(fd->get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  return true;
}

struct Item {
  const Vault* vault;
  std::string path;
};

}  // namespace

SearchPattern::SearchPattern(std::string pattern, bool case_sensitive)
    : pattern_(std::move(pattern)),
      case_sensitive_(case_sensitive),
      re_(std::make_unique<re2::RE2>(pattern_, options_for(case_sensitive))) {}

SearchPattern::SearchPattern(SearchPattern&&) noexcept = default;
SearchPattern& SearchPattern::operator=(SearchPattern&&) noexcept = default;
SearchPattern::~SearchPattern() = default;

Outcome<SearchPattern> SearchPattern::compile(const SearchQuery& query) {
  if (query.text.empty()) return Failure{400, "the search text is empty"};
  std::string body = query.regex ? query.text : re2::RE2::QuoteMeta(query.text);
  if (query.whole_word) body = "\\b(?:" + body + ")\\b";
  // Multi-line mode: "^" and "$" are line anchors, as in a line-based search.
  SearchPattern pattern("(?m)(?:" + body + ")", query.case_sensitive);
  if (!pattern.re_->ok()) {
    // Compile the bare text again for a message that shows the user's pattern.
    re2::RE2 bare(query.regex ? query.text : body, options_for(query.case_sensitive));
    return Failure{400, "invalid pattern: " + (bare.ok() ? pattern.re_->error() : bare.error())};
  }
  return pattern;
}

SearchPattern SearchPattern::clone() const { return SearchPattern(pattern_, case_sensitive_); }

std::size_t SearchPattern::append_hits(std::string_view text, std::string& out) const {
  const char* base = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;        // where the next search starts (a line start)
  std::size_t line = 1;       // number of the line that starts at `pos`
  std::size_t hits = 0;
  re2::StringPiece whole(base, size);
  re2::StringPiece match;
  while (pos <= size) {
    if (!re_->Match(whole, pos, size, re2::RE2::UNANCHORED, &match, 1)) break;
    const std::size_t start = static_cast<std::size_t>(match.data() - base);
    // An empty match after the final line feed is not on any line.
    if (start == size && size > 0 && base[size - 1] == '\n') break;
    // Count the lines skipped between `pos` and the line of the match.
    std::size_t line_start = pos;
    for (;;) {
      const void* nl = std::memchr(base + line_start, '\n', start - line_start);
      if (nl == nullptr) break;
      line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      ++line;
    }
    const void* nl = std::memchr(base + start, '\n', size - start);
    const std::size_t line_end = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::size_t content_end = line_end;
    if (content_end > line_start && base[content_end - 1] == '\r') --content_end;
    const std::size_t span_start = start - line_start;
    std::size_t span_end = span_start + match.size();
    if (span_end > content_end - line_start) span_end = content_end - line_start;

    if (hits != 0) out += ',';
    out += "{\"line\":";
    json_text::append_number(out, line);
    out += ",\"content\":";
    json_text::append_string(out, std::string_view(base + line_start, content_end - line_start));
    out += ",\"start\":";
    json_text::append_number(out, span_start);
    out += ",\"end\":";
    json_text::append_number(out, span_end);
    out += '}';
    ++hits;

    if (line_end >= size) break;
    pos = line_end + 1;
    ++line;
  }
  return hits;
}

std::string search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                        const BufferLookup& buffers, unsigned threads) {
  std::vector<Item> items;
  for (const Vault* vault : vaults) {
    for (std::string& path : list_notes(*vault)) items.push_back({vault, std::move(path)});
  }
  std::vector<std::string> results(items.size());
  std::atomic<std::size_t> next{0};
  constexpr std::size_t CHUNK = 16;

  auto work = [&](const SearchPattern& own) {
    std::string buffer;
    for (;;) {
      const std::size_t first = next.fetch_add(CHUNK, std::memory_order_relaxed);
      if (first >= items.size()) return;
      const std::size_t last = std::min(items.size(), first + CHUNK);
      for (std::size_t i = first; i < last; ++i) {
        const Item& item = items[i];
        std::string_view text;
        std::optional<std::string> live = buffers ? buffers(*item.vault, item.path) : std::nullopt;
        if (live) {
          text = *live;
        } else {
          if (!read_file(item.vault->dir.get(), item.path, buffer)) continue;
          text = buffer;
        }
        // The hits are written straight after the note's prefix; a note
        // without hits gives its slot back empty.
        std::string& out = results[i];
        out = "{\"vaultId\":";
        json_text::append_string(out, item.vault->id);
        out += ",\"relativePath\":";
        json_text::append_string(out, item.path);
        out += ",\"hits\":[";
        if (own.append_hits(text, out) == 0) {
          std::string().swap(out);
          continue;
        }
        out += "]}";
      }
    }
  };

  const unsigned extra = items.size() > CHUNK && threads > 1 ? threads - 1 : 0;
  std::vector<SearchPattern> copies;
  copies.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) copies.push_back(pattern.clone());
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) pool.emplace_back(work, std::cref(copies[i]));
  work(pattern);
  for (std::thread& t : pool) t.join();

  std::size_t total = 2;
  for (const std::string& r : results) total += r.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  for (const std::string& r : results) {
    if (r.empty()) continue;
    if (out.size() > 1) out += ',';
    out += r;
  }
  out += ']';
  return out;
}

}  // namespace ledrix::headless
