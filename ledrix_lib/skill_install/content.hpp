#pragma once

// The agent skill document: its template, its version, and the recognition of
// an unmarked copy that this program wrote.

#include <string>
#include <string_view>

namespace ledrix::skill_install::content {

// The document with its version placeholder, as kept in SKILL.md.in
// (3354 bytes, 47 lines, each ended by a line feed).
extern const std::string_view SKILL_TEMPLATE;

// Stands once in the template, on the front-matter version line.
inline constexpr std::string_view VERSION_PLACEHOLDER = "__LEDRIX_VERSION__";

// The skill's own version; separate from the program's version.
inline constexpr std::string_view SKILL_VERSION = "0.1.0-alpha.4";

// The two ownership markers of an installed SKILL.md.
inline constexpr std::string_view SOURCE_MARKER = "source: ledrix-app";
inline constexpr std::string_view MANAGED_MARKER = "ledrixManaged: true";

// Lines that begin with this key are ownership lines whatever their value.
inline constexpr std::string_view MANAGED_KEY = "ledrixManaged:";

// What `normalize` puts in place of every version line.
inline constexpr std::string_view VERSION_LINE = "  version: __LEDRIX_VERSION__";

// The template with its version filled in (3349 bytes).
std::string render_skill();

// `text` reduced to what identifies the document: lines split at line feeds
// (a carriage return before a line feed dropped, a single final line feed
// adding no line), ownership lines dropped, every line that begins with
// "  version:" replaced by VERSION_LINE, and the lines joined by line feeds
// with none after the last.
std::string normalize(std::string_view text);

// True when `text` normalises to the same bytes as the template: an unmarked
// copy of this program's document, whatever version it carries.
bool is_legacy_fingerprint(std::string_view text);

}  // namespace ledrix::skill_install::content
