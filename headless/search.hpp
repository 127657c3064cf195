#pragma once

// Searching the notes of vaults with RE2, whose linear-time matching means no
// pattern can stall the server. Each note is searched as one buffer; line
// numbers are counted only up to the matches.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/failure.hpp"
#include "headless/vault.hpp"

namespace re2 {
class RE2;
}

namespace ledrix::headless {

struct SearchQuery {
  std::string text;
  bool case_sensitive = false;
  bool whole_word = false;
  bool regex = false;
};

// The compiled form of a query. Matches never span a line feed; "^" and "$"
// match at line boundaries.
class SearchPattern {
 public:
  // 400 with RE2's message when the pattern is refused, or for empty text.
  static Outcome<SearchPattern> compile(const SearchQuery& query);

  SearchPattern(SearchPattern&&) noexcept;
  SearchPattern& operator=(SearchPattern&&) noexcept;
  ~SearchPattern();

  // A copy for another thread (RE2 objects are best not shared across
  // threads that search at full speed).
  SearchPattern clone() const;

  // Appends to `out` the hits of `text` as comma-separated JSON objects
  // {"line","content","start","end"}: one per line that matches, with the
  // span (byte offsets in the line) of the line's first match. Returns the
  // number of hits appended.
  std::size_t append_hits(std::string_view text, std::string& out) const;

 private:
  explicit SearchPattern(std::string pattern, bool case_sensitive);
  std::string pattern_;
  bool case_sensitive_ = false;
  std::unique_ptr<re2::RE2> re_;
};

// The text of a note that the search sees instead of the file (an unsaved
// editor buffer), or nothing to read the file.
using BufferLookup = std::function<std::optional<std::string>(const Vault&, const std::string&)>;

// Searches every note of `vaults` with up to `threads` threads and returns
// the JSON array of {"vaultId","relativePath","hits"} objects, vaults in the
// given order and notes sorted, notes without hits left out.
std::string search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                        const BufferLookup& buffers, unsigned threads);

}  // namespace ledrix::headless
