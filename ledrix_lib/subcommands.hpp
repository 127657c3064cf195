#pragma once

// The agent subcommands and their flags: one row each, read by the argument
// classifier, the request planner and the MCP bridge's tools. Adding a
// subcommand is adding a row here (and, for the bridge, its tool row).

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace ledrix::cli {

// How a subcommand refuses a flag it does not take.
enum class FlagPolicy {
  None,         // it takes no flags at all: "{name} takes no flags"
  DoesNotTake,  // "{name} does not take {flag}"
  NoSuchFlags,  // "{name} takes no such flags"
};

// A flag of the agent subcommands. A GET sends it as a query parameter named
// `key` (a value flag with its value, a switch as "true"); a write sends it
// as the body member `key`: a switch as a boolean, or, when it has a
// `choice`, as the text `choice` of the member `key` (whose value without
// any of its flags is `unchosen`); a value flag as a text, only when given.
struct Flag {
  std::string_view option;  // as typed: "--whole-word"
  std::string_view key;
  bool takes_value = false;
  // A value that must be a whole number from `min` to `max`.
  bool number = false;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::string_view choice{};
  std::string_view unchosen{};
};

inline constexpr std::uint64_t NO_UPPER_BOUND = 9007199254740991;  // 2^53 - 1, exact in any JSON reader

// In the order a request sends them.
inline constexpr Flag FLAGS[] = {
    {"--vault", "vault", true},
    {"--case-sensitive", "caseSensitive"},
    {"--whole-word", "wholeWord"},
    {"--regex", "regex"},
    {"--force", "force"},
    {"--limit", "limit", true, true, 1, 10000},
    {"--offset", "offset", true, true, 0, NO_UPPER_BOUND},
    {"--context", "context", true, true, 0, 20},
    {"--all", "all"},
    {"--prepend", "position", false, false, 0, 0, "prepend", "append"},
    {"--replace", "position", false, false, 0, 0, "replace", "append"},
    {"--if-revision", "ifRevision", true},
};

// The position of `flag`, a row of FLAGS, in the table.
constexpr std::size_t flag_index(const Flag& flag) { return static_cast<std::size_t>(&flag - FLAGS); }

// The flag typed as `option`, or null.
constexpr const Flag* find_flag(std::string_view option) {
  for (const Flag& f : FLAGS) {
    if (f.option == option) return &f;
  }
  return nullptr;
}

// The set of flags a subcommand takes, by their options; an unknown option
// does not compile.
template <class... Options>
consteval std::uint32_t takes(Options... options) {
  std::uint32_t mask = 0;
  for (std::string_view option : {std::string_view(options)...}) {
    std::size_t i = 0;
    while (i < std::size(FLAGS) && FLAGS[i].option != option) ++i;
    if (i == std::size(FLAGS)) throw "no such flag";
    mask |= std::uint32_t{1} << i;
  }
  return mask;
}

inline constexpr std::uint32_t SEARCH_FLAGS =
    takes("--vault", "--case-sensitive", "--whole-word", "--regex", "--limit", "--offset", "--context");
inline constexpr std::uint32_t WRITE_FLAGS = takes("--force", "--if-revision");

// Where a subcommand's request goes.
enum class Method {
  Get,    // GET `endpoint`, the positional arguments and flags as its query
  Write,  // POST /v1/write with "op" the subcommand's name and the note text
  Post,   // POST `endpoint`, a body of the positional arguments and flags
};

struct Subcommand {
  std::string_view name;
  std::string_view endpoint;
  // What each positional argument is: a query parameter of a GET, a body
  // member of a write. Unused slots are empty.
  std::array<std::string_view, 4> positional{};
  // The arguments shown in the usage line; empty when there are none.
  std::string_view synopsis;
  FlagPolicy flags = FlagPolicy::None;
  std::uint32_t flag_set = 0;  // the flags it takes (see takes)
  // Whether the last positional argument may be left out.
  bool last_optional = false;
  Method method = Method::Get;
  // Whether a Post sends the note text of standard input as "content".
  bool content = false;

  constexpr std::size_t positional_count() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < positional.size(); ++i) n += static_cast<std::size_t>(!positional[i].empty());
    return n;
  }
  // How many positional arguments an invocation must give.
  constexpr std::size_t required_count() const { return positional_count() - (last_optional ? 1 : 0); }
  constexpr bool writes() const { return method != Method::Get; }
  // Whether its request carries the note text of standard input.
  constexpr bool sends_content() const { return method == Method::Write || content; }
  constexpr bool accepts(const Flag& flag) const { return ((flag_set >> flag_index(flag)) & 1U) != 0; }
};

constexpr Subcommand get(std::string_view name, std::string_view endpoint,
                         std::array<std::string_view, 4> positional = {}, std::string_view synopsis = {},
                         FlagPolicy flags = FlagPolicy::None, std::uint32_t flag_set = 0, bool last_optional = false) {
  return Subcommand{name, endpoint, positional, synopsis, flags, flag_set, last_optional, Method::Get, false};
}

constexpr Subcommand post(std::string_view name, std::string_view endpoint, std::array<std::string_view, 4> positional,
                          std::string_view synopsis, std::uint32_t flag_set, bool content = false) {
  return Subcommand{name,     endpoint, positional,   synopsis, FlagPolicy::NoSuchFlags,
                    flag_set, false,    Method::Post, content};
}

constexpr Subcommand write(std::string_view name, std::array<std::string_view, 4> positional, std::string_view synopsis,
                           std::uint32_t flag_set = WRITE_FLAGS) {
  return Subcommand{name,     "/v1/write", positional,    synopsis, FlagPolicy::NoSuchFlags,
                    flag_set, false,       Method::Write, false};
}

// The usage lines of the subcommands that were there first stay as they
// were; their newer flags are in the manual.
inline constexpr Subcommand SUBCOMMANDS[] = {
    get("ping", "/v1/ping"),
    get("info", "/v1/info"),
    get("tabs", "/v1/tabs"),
    get("vaults", "/v1/vaults"),
    get("recent", "/v1/recent"),
    get("selection", "/v1/selection"),
    get("active", "/v1/active-note"),
    get("notes", "/v1/notes", {"vault"}, "<vault>"),
    get("paths", "/v1/paths", {"vault", "prefix"}, "<vault> [<prefix>]", FlagPolicy::None, 0, true),
    get("read", "/v1/read", {"vault", "path"}, "<vault> <path>"),
    get("outline", "/v1/outline", {"vault", "path"}, "<vault> <path>"),
    get("search", "/v1/search", {"q"}, "<query> [--vault v] [--case-sensitive] [--whole-word] [--regex]",
        FlagPolicy::DoesNotTake, SEARCH_FLAGS),
    get("section", "/v1/section", {"vault", "path", "heading"}, "<vault> <path> <heading>"),
    get("lines", "/v1/lines", {"vault", "path", "from", "to"}, "<vault> <path> <from> <to>"),
    get("links", "/v1/links", {"vault", "path"}, "<vault> <path>"),
    get("backlinks", "/v1/backlinks", {"vault", "path"}, "<vault> <path>"),
    get("properties", "/v1/properties", {"vault", "path"}, "<vault> <path>"),
    get("tags", "/v1/tags", {}, "[--vault v]", FlagPolicy::DoesNotTake, takes("--vault")),
    get("tagged", "/v1/tagged", {"tag"}, "<tag> [--vault v]", FlagPolicy::DoesNotTake, takes("--vault")),
    write("create", {"vault", "path"}, "<vault> <path>", takes("--force")),
    write("update", {"vault", "path"}, "<vault> <path>"),
    write("append", {"vault", "path"}, "<vault> <path>"),
    write("edit-active", {}, "[--force]"),
    post("replace", "/v1/replace", {"vault", "path", "old", "new"},
         "<vault> <path> <old> <new> [--all] [--force] [--if-revision R]", takes("--all", "--force", "--if-revision")),
    post("patch", "/v1/patch", {"vault", "path", "heading"},
         "<vault> <path> <heading> [--prepend | --replace] [--force] [--if-revision R]",
         takes("--prepend", "--replace", "--force", "--if-revision"), true),
    post("move", "/v1/move", {"vault", "from", "to"}, "<vault> <from> <to> [--force]", takes("--force")),
    post("delete", "/v1/delete", {"vault", "path"}, "<vault> <path> [--force]", takes("--force")),
};

// The row named `name`, or null.
constexpr const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& s : SUBCOMMANDS) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace ledrix::cli
