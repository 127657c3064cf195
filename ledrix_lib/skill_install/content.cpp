/*
 * Fills the version into the embedded skill document, and reduces any copy of it to a form that
 * can be compared across versions. Rendering and recognition both start from the same embedded
 * template, so an edit to it changes what is written and also which unmarked copies are
 * recognised. Compile-time checks pin the placeholder count and rendered size.
 */
#include "ledrix_lib/skill_install/content.hpp"

#include <cstddef>
#include <vector>

#include "ledrix_lib/text.hpp"
#include "ledrix_skill_template.hpp"

namespace ledrix::skill_install::content {
namespace {

// Indexes rather than string_view::find, which some sanitizer builds cannot
// evaluate at compile time.
constexpr std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Adding to `at` instead of subtracting sizes avoids unsigned wraparound when `part` is longer
  // than `text`.
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < part.size() && text[at + k] == part[k]) ++k;
    if (k == part.size()) ++count;
  }
  return count;
}

static_assert(count_of(embedded::TEMPLATE, VERSION_PLACEHOLDER) == 1,
              "the version placeholder must stand exactly once in the skill document");
// 3354 - 18 + 13 = 3349; a template edit or a version of another length needs a new figure here.
static_assert(embedded::TEMPLATE.size() - VERSION_PLACEHOLDER.size() + SKILL_VERSION.size() == 3349);

constexpr std::string_view VERSION_PREFIX = "  version:";

bool is_ownership_line(std::string_view line) {
  const std::string_view rest = text::trim_leading_white_space(line);
  return rest.starts_with(SOURCE_MARKER) || rest.starts_with(MANAGED_KEY);
}

}  // namespace

extern const std::string_view SKILL_TEMPLATE = embedded::TEMPLATE;

std::string render_skill() {
  const std::string_view tmpl = embedded::TEMPLATE;
  std::string out;
  out.reserve(tmpl.size() - VERSION_PLACEHOLDER.size() + SKILL_VERSION.size());
  std::size_t from = 0;
  for (std::size_t at = tmpl.find(VERSION_PLACEHOLDER); at != std::string_view::npos;
       at = tmpl.find(VERSION_PLACEHOLDER, from)) {
    out.append(tmpl.substr(from, at - from));
    out.append(SKILL_VERSION);
    // Resumes after the placeholder in the template, so the inserted version is never searched.
    from = at + VERSION_PLACEHOLDER.size();
  }
  out.append(tmpl.substr(from));
  return out;
}

std::string normalize(std::string_view text) {
  const std::size_t input_size = text.size();
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      // A final line without a line feed keeps a carriage return it ends with.
      text = {};
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      text.remove_prefix(end + 1);
    }
    if (is_ownership_line(line)) continue;
    // Needs exactly two leading spaces, whereas ownership lines match at any indentation.
    lines.push_back(line.starts_with(VERSION_PREFIX) ? VERSION_LINE : line);
  }

  std::string out;
  // Only an estimate: "  version: 1" grows from 12 to 29 bytes.
  out.reserve(input_size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

bool is_legacy_fingerprint(std::string_view text) { return normalize(text) == normalize(embedded::TEMPLATE); }

}  // namespace ledrix::skill_install::content
