// The outline of arbitrary text: levels 1 to 6, lines within the text, and a
// JSON array that parses.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "headless/lines.hpp"
#include "headless/outline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::headless;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto result = outline(text);
  if (!std::holds_alternative<std::vector<Heading>>(result)) std::abort();
  const auto& headings = std::get<std::vector<Heading>>(result);
  LineCounter counter(text);
  // The line holding the end offset is the last one, which bounds every heading's line number from
  // above.
  const auto lines = static_cast<int>(counter.line_at(text.size()));
  for (const Heading& h : headings) {
    if (h.level < 1 || h.level > 6 || h.line < 1 || h.line > lines) std::abort();
  }
  boost::json::error_code ec;
  const auto parsed = boost::json::parse(outline_json(headings), ec);
  // The order matters: as_array() throws on a value that is not an array, so the parse error and
  // the type are tested first. Equal sizes show that no heading was lost or added in the JSON.
  if (ec || !parsed.is_array() || parsed.as_array().size() != headings.size()) std::abort();
  return 0;
}
