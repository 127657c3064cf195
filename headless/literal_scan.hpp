#pragma once

// A vectorised scan for one literal in a text, exactly or with ASCII letters
// folded, used to find the few lines a search pattern can match before the
// regular-expression engine confirms them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ledrix::headless {

class LiteralScan {
 public:
  // `needle` is not empty. With `fold`, ASCII letters match either case
  // (the needle is stored in lower case) and every other byte itself.
  LiteralScan(std::string_view needle, bool fold);

  // The offset of the first occurrence of the needle in `text` at or after
  // `from`, or std::string_view::npos.
  std::size_t find(std::string_view text, std::size_t from) const;

  const std::string& needle() const { return needle_; }
  bool fold() const { return fold_; }

 private:
  bool same_at(const char* p) const;
  std::string needle_;
  bool fold_;
};

// Whether `text` holds a character that case-insensitive matching takes for
// an ASCII letter: the Kelvin sign (U+212A, for "k") or the long s (U+017F,
// for "s"). In text without them, a literal scanned for with ASCII letters
// folded finds exactly what case-insensitive matching finds.
bool folds_onto_ascii(std::string_view text);

// The characters that RE2's case-insensitive matching takes for the
// character `utf8` (one valid UTF-8 character), itself among them, each in
// UTF-8 with ASCII letters in lower case, without repeats: for "\xC3\xA9"
// (é) "\xC3\xA9" and "\xC3\x89" (É), for the Kelvin sign itself and
// "k". RE2 itself tells them, once for each character a process asks about.
std::vector<std::string> case_variants(std::string_view utf8);

}  // namespace ledrix::headless
