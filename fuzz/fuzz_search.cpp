// Search on arbitrary text. The input is one byte of switches, the query up
// to the first NUL byte, and the note's text after it. The hits must form
// valid JSON with spans inside their lines, and the same note with CR LF or
// lone CR line breaks must give the same hits, and so must RE2 alone without
// the literal scan.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "headless/search.hpp"

namespace {

std::string with_breaks(std::string_view text, std::string_view brk) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += brk;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::headless;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  SearchQuery query;
  query.case_sensitive = (data[0] & 1) != 0;
  query.whole_word = (data[0] & 2) != 0;
  query.regex = (data[0] & 4) != 0;
  query.text = std::string(input.substr(0, nul));
  const std::string_view text = input.substr(nul + 1);
  auto pattern = SearchPattern::compile(query);
  if (!std::holds_alternative<SearchPattern>(pattern)) return 0;
  const SearchPattern& p = std::get<SearchPattern>(pattern);

  std::string out;
  const std::size_t hits = p.append_hits(text, out);
  boost::json::error_code ec;
  const auto parsed = boost::json::parse("[" + out + "]", ec);
  if (ec || parsed.as_array().size() != hits) std::abort();
  std::size_t last_line = 0;
  for (const auto& hit : parsed.as_array()) {
    const auto& o = hit.as_object();
    const auto line = o.at("line").to_number<std::uint64_t>();
    const auto start = o.at("start").to_number<std::uint64_t>();
    const auto end = o.at("end").to_number<std::uint64_t>();
    const auto& content = o.at("content").as_string();
    if (line <= last_line || start > end) std::abort();
    if (content.find('\n') != boost::json::string::npos || content.find('\r') != boost::json::string::npos)
      std::abort();
    last_line = line;
  }
  if (!p.scans().empty()) {
    auto plain = SearchPattern::compile(query, SearchPattern::Matcher::regex_only);
    std::string reference;
    std::get<SearchPattern>(plain).append_hits(text, reference);
    if (reference != out) std::abort();
  }
  if (text.find('\r') == std::string_view::npos) {
    for (std::string_view brk : {"\r\n", "\r"}) {
      std::string other;
      p.append_hits(with_breaks(text, brk), other);
      if (other != out) std::abort();
    }
  }
  return 0;
}
