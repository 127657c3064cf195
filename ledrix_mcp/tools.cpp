/*
 * Ties each MCP tool to a row of the command line's subcommands and turns a tool call's JSON
 * arguments into the request plan which that command line would make. The tool table is constant
 * data, and a static_assert matches its arguments with the subcommands and flags when the code is
 * built. A call goes through plan_call, which first checks the arguments against the table, then
 * rebuilds the command's positional texts and flags for the planner, and last adds query
 * parameters or the note text. tool_listing writes the input schema from the same table, so a
 * client is told the rules that plan_call applies. The helpers that turn values into text rely on
 * the checks having passed, so they must not run before them.
 */
#include "ledrix_mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ledrix::mcp {
namespace {

namespace json = boost::json;

constexpr std::string_view VAULT_TEXT = "The vault id, as list_vaults gives it (never a guessed name).";
constexpr std::string_view PATH_TEXT =
    "The note's path relative to the vault root, as list_notes gives it, e.g. \"folder/note.md\".";
constexpr std::string_view CONTENT_TEXT = "The Markdown text to write, exactly as it should stand in the note.";
constexpr std::string_view FORCE_TEXT =
    "Write even when the note is open in the editor with unsaved edits, discarding what the user "
    "typed there. Default false; set it only after a 409 and only when losing those edits is intended.";

// Shared by the tools that take --if-revision, so the wording must fit a whole write, a
// replacement and a section edit alike.
constexpr std::string_view REVISION_TEXT =
    "Write only if the note's revision is still this one (the \"revision\" of a read or of the previous write); "
    "otherwise the write fails with 412 and changes nothing: read the note again and redo the edit.";
// Used both for the query parameter of list_notes and for the --offset flag of search_notes, so it
// must hold for either way of paging.
constexpr std::string_view OFFSET_TEXT =
    "Where the page starts: 0 for the first page, then the \"next\" of the previous result.";

// An empty table has no element to deduce a type from, so the element type and the size are
// written out here; the other tables get both from their rows.
constexpr std::array NO_ARGS = std::array<ArgSpec, 0>{};
// The tool builders take these tables as spans, which own nothing, so the tables stand at
// namespace scope and last as long as the program.
constexpr std::array LIST_NOTES_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    query("prefix", "Only the notes whose path starts with this text, e.g. \"Daily/\" for a folder."),
    query("limit", "At most this many notes in one page (1 to 10000). Default 1000.", true, 1, 10000, "1000"),
    query("offset", OFFSET_TEXT, true),
};
constexpr std::array PATHS_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "prefix",
               "The start of the paths wanted, e.g. \"Daily/\" or \"Daily/2024-\"; \"\" for the vault's top "
               "level."),
};
constexpr std::array NOTE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT)};
// Flags are named here as the command line spells them, while a client uses the JSON name: the
// tool texts speak of ifRevision where the table says --if-revision.
constexpr std::array SEARCH_ARGS = {
    positional(0, "query", "The text to look for; a regular expression when regex is true."),
    flag("--vault", "Search only this vault (an id from list_vaults). Omit it to search every vault."),
    flag("--case-sensitive", "Match upper and lower case exactly. Default false."),
    flag("--whole-word", "Match whole words only. Default false."),
    flag("--regex", "Treat query as a regular expression. Default false."),
    flag("--limit", "At most this many hit lines in one page (1 to 10000). Default 100.", "100"),
    flag("--offset", OFFSET_TEXT),
    flag("--context", "Lines of context to give before and after each hit line (0 to 20). Default 0."),
};
constexpr std::array SECTION_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "path", PATH_TEXT),
    positional(2, "heading",
               "The heading's text as get_outline shows it, without the leading #s; \"A::B\" names heading B "
               "within the section of heading A."),
};
constexpr std::array LINES_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "path", PATH_TEXT),
    positional_number(2, "from", "The first line wanted, counted from 1.", 1),
    positional_number(3, "to", "The last line wanted (inclusive); a line past the end stops at the end.", 1),
};
constexpr std::array REPLACE_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "path", PATH_TEXT),
    positional(2, "old", "The exact text to replace (it may span lines)."),
    positional(3, "new", "The text to put in its place."),
    flag("--all",
         "Replace every occurrence. Default false: old must then occur exactly once, or the call fails "
         "with 409 naming the lines of the matches."),
    flag("--force", FORCE_TEXT),
    flag("--if-revision", REVISION_TEXT),
};
// The position argument has no flag of its own name. given_flags looks for the flag whose choice
// equals the text given, and a text that is no flag's choice sets none.
constexpr std::array PATCH_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "path", PATH_TEXT),
    positional(2, "heading", "The heading whose section to change, as read_section takes it."),
    content("The Markdown text to put into the section."),
    choice("position",
           "Where content goes: \"append\" (the default) at the end of the section, \"prepend\" just below "
           "the heading, or \"replace\" in place of the section's text below the heading."),
    flag("--force", FORCE_TEXT),
    flag("--if-revision", REVISION_TEXT),
};
constexpr std::array TAGS_ARGS = {
    flag("--vault", "Only this vault's tags (an id from list_vaults). Omit it for every vault."),
};
constexpr std::array TAGGED_ARGS = {
    positional(0, "tag", "The tag, with or without its leading \"#\", e.g. \"project/alpha\"."),
    flag("--vault", "Only this vault's notes (an id from list_vaults). Omit it for every vault."),
};
// Speaks of a note concerned, not of the note, because a move also rewrites links in other notes.
// delete_note shares the text.
constexpr std::string_view MOVE_FORCE_TEXT =
    "Go ahead even when a note concerned is open in the editor with unsaved edits, discarding them. "
    "Default false.";
constexpr std::array MOVE_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "from", "The note's present path in the vault."),
    positional(2, "to", "Its new path in the vault, e.g. \"Archive/note.md\"."),
    flag("--force", MOVE_FORCE_TEXT),
};
constexpr std::array DELETE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT),
                                    flag("--force", MOVE_FORCE_TEXT)};
// create never overwrites, so force has nothing to override there.
constexpr std::array CREATE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT),
                                    content(CONTENT_TEXT)};
// Serves both update_note and append_to_note: their arguments are the same, and only the
// subcommand and the hints in the tool rows differ.
constexpr std::array WRITE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT),
                                   content(CONTENT_TEXT), flag("--force", FORCE_TEXT),
                                   flag("--if-revision", REVISION_TEXT)};
// The same as WRITE_ARGS without vault and path, since the note meant is the one in the active
// tab.
constexpr std::array ACTIVE_WRITE_ARGS = {content(CONTENT_TEXT), flag("--force", FORCE_TEXT),
                                          flag("--if-revision", REVISION_TEXT)};

// The subcommand row named `name`; an unknown name does not compile.
consteval const cli::Subcommand* command(std::string_view name) {
  for (const cli::Subcommand& c : cli::SUBCOMMANDS) {
    // The loop variable must stay a reference: the address returned has to be that of the table's
    // own row, while a copy would be gone when the function returns.
    if (c.name == name) return &c;
  }
  // Reaching a throw ends constant evaluation, so a misspelt name stops the build at the row that
  // uses it. Nothing is thrown at run time.
  throw "no such subcommand";
}

// For tools that change nothing. array_member names the member that holds a reply which is a bare
// array, because structuredContent is given as an object: with the default, a reply of [1,2]
// becomes {"items":[1,2]}.
constexpr ToolSpec read_tool(std::string_view name, const cli::Subcommand* subcommand, std::string_view title,
                             std::span<const ArgSpec> args, std::string_view description,
                             std::string_view array_member = "items") {
  // The two constants are destructive and idempotent, in the order write_tool passes them: a read
  // destroys nothing and may be repeated.
  return ToolSpec{name, subcommand, title, description, args, false, true, array_member};
}

// destructive and idempotent reach the client only as hints in tool_listing; plan_call does not
// look at them. Repeating update_note with the same content leaves the same text, so it is
// idempotent, while repeating append_to_note adds the content twice, so it is not.
constexpr ToolSpec write_tool(std::string_view name, const cli::Subcommand* subcommand, std::string_view title,
                              std::span<const ArgSpec> args, bool destructive, bool idempotent,
                              std::string_view description) {
  // array_member is not given here and keeps whatever default ToolSpec has.
  return ToolSpec{name, subcommand, title, description, args, destructive, idempotent};
}

// Names must differ, since find_tool returns the first match. The descriptions go to the client
// word for word, so a change in what a subcommand returns or how it fails needs a change here too.
// create_note counts as idempotent because a second call fails with 409 and changes nothing.
constexpr std::array TOOLS = {
    read_tool("list_vaults", command("vaults"), "List vaults", NO_ARGS,
              "List the vaults (note folders) open in Ledrix. Returns a JSON array of objects with "
              "\"id\", \"name\", \"path\" and \"mode\". Call this first: every note tool needs a vault "
              "id from this list; never guess one.",
              "vaults"),
    read_tool("list_notes", command("notes"), "List notes", LIST_NOTES_ARGS,
              "List the Markdown notes of one vault, a page at a time: {\"notes\": [...], \"next\"}, the note "
              "paths relative to the vault root, e.g. \"folder/note.md\" (pass them unchanged as path to the "
              "other note tools), at most limit of them (default 1000). When next is a number, more notes "
              "follow: call again with offset set to next; null means this was the last page. prefix keeps "
              "only the notes under a folder or starting with a text.",
              "notes"),
    read_tool("list_paths", command("paths"), "List paths", PATHS_ARGS,
              "List the notes and folders one level below the folder of prefix whose names begin with the "
              "rest of prefix, in bytewise order, at most 1000: notes as their paths, folders as their "
              "path with a final \"/\". Use it to walk a large vault folder by folder instead of "
              "listing every note.",
              "paths"),
    read_tool("read_note", command("read"), "Read a note", NOTE_ARGS,
              "Read one note. Returns an object with \"content\" (the note's Markdown text), \"live\", "
              "\"dirty\" and \"revision\". When live or dirty is true, content is the editor's current buffer "
              "with the user's unsaved edits, not the file on disk. Read a note before changing it; for a "
              "long note read only what is needed with read_section or read_lines."),
    read_tool("read_section", command("section"), "Read a section", SECTION_ARGS,
              "Read one heading's section of a note: the heading's line through the line before the next "
              "heading of the same or a higher level. Returns {\"content\", \"line\", \"endLine\", \"live\", "
              "\"dirty\", \"revision\"}. Fails with 404 when no heading has that name and 409 when several do "
              "(name it as \"Parent::Heading\" then)."),
    read_tool("read_lines", command("lines"), "Read lines", LINES_ARGS,
              "Read lines from through to of a note, with their line breaks. Returns {\"content\", \"from\", "
              "\"to\", \"totalLines\", \"live\", \"dirty\", \"revision\"}: read a long note a part at a time, "
              "from = to + 1 of the previous part, until to reaches totalLines."),
    read_tool("get_outline", command("outline"), "Note outline", NOTE_ARGS,
              "Get the heading outline of one note (its Markdown headings, with level and line), "
              "to see its structure without reading the whole text.",
              "outline"),
    read_tool("search_notes", command("search"), "Search notes", SEARCH_ARGS,
              "Search the notes' text, a page at a time. Returns {\"results\": [...], \"next\"}: the matching "
              "notes, each with \"relativePath\" and \"hits\" (line number, line content and match span), "
              "at most limit hit lines in all (default 100). When next is a number, more hits follow: call "
              "again with the same arguments and offset set to next; null means this was the last page. By "
              "default the query is a plain text matched without regard to case, in every vault.",
              "results"),
    read_tool("get_links", command("links"), "Links of a note", NOTE_ARGS,
              "List the links and embeds of one note (wikilinks and Markdown links), each with the note it "
              "resolves to, if any."),
    read_tool("get_backlinks", command("backlinks"), "Backlinks of a note", NOTE_ARGS,
              "List the notes of the vault that link to this note, with where the links stand."),
    read_tool("list_tags", command("tags"), "List tags", TAGS_ARGS,
              "List the tags used in the notes (inline #tags and front-matter tags) with how many notes carry "
              "each."),
    read_tool("list_tagged_notes", command("tagged"), "Notes with a tag", TAGGED_ARGS,
              "List the notes that carry a tag (a nested tag such as \"a/b\" counts for \"a\" too)."),
    read_tool("get_properties", command("properties"), "Note properties", NOTE_ARGS,
              "Get the properties of a note: its YAML front matter as a JSON object (empty when it has "
              "none)."),
    read_tool("get_active_note", command("active"), "Active note", NO_ARGS,
              "Get the note open in the editor's active tab: an object with \"vaultId\", "
              "\"relativePath\" and more, or null when no note is open."),
    read_tool("list_tabs", command("tabs"), "Open tabs", NO_ARGS,
              "List the editor's open tabs: which notes are open, in which vault, and which tab is "
              "active.",
              "tabs"),
    read_tool("get_selection", command("selection"), "Editor selection", NO_ARGS,
              "Get the text the user has selected in the editor and where it is (\"from\" and \"to\", "
              "each with line and column), or null when nothing is selected."),
    read_tool("list_recent", command("recent"), "Recent notes", NO_ARGS,
              "List the notes the user opened recently, most recent first: a hint at what the user is "
              "working on.",
              "recent"),
    read_tool("get_info", command("info"), "App info", NO_ARGS,
              "Get the app's version and whether writing is enabled: {\"version\", \"writeEnabled\"}. "
              "While writeEnabled is false every write tool fails with 403."),
    read_tool("ping", command("ping"), "Ping", NO_ARGS,
              "Check that Ledrix is running with agent access enabled; returns \"pong\"."),
    write_tool("create_note", command("create"), "Create a note", CREATE_ARGS, false, true,
               "Create a new note holding content. It never overwrites: when the note already exists "
               "it fails with 409 (use update_note to replace an existing note). Fails with 404 for an "
               "unknown vault and 403 while writing is disabled in Ledrix's settings. Returns "
               "{\"ok\":true, \"revision\"}."),
    write_tool("update_note", command("update"), "Replace a note", WRITE_ARGS, true, true,
               "Replace the whole text of an existing note with content; the previous text is lost, so "
               "read the note first. Fails with 409 when the note is open in the editor with unsaved "
               "edits: call again with force true only if discarding the user's unsaved typing is "
               "intended. 404 for a missing vault or note, 403 while writing is disabled. Returns "
               "{\"ok\":true, \"revision\"}."),
    write_tool("append_to_note", command("append"), "Append to a note", WRITE_ARGS, false, false,
               "Add content at the end of an existing note, exactly as given (start it with a line "
               "break when it should begin on a new line). Fails with 409 when the note is open in the "
               "editor with unsaved edits unless force is true (which discards those edits), 404 for a "
               "missing vault or note, 403 while writing is disabled. Returns {\"ok\":true, \"revision\"}."),
    write_tool("edit_active_note", command("edit-active"), "Replace the active note", ACTIVE_WRITE_ARGS, true, true,
               "Replace the whole text of the note open in the editor's active tab (see "
               "get_active_note) with content. Fails with 400 when no note is open, with 409 when it has "
               "unsaved edits unless force is true (which discards what the user typed), 403 while "
               "writing is disabled. Returns {\"ok\":true, \"revision\"}."),
    write_tool("replace_in_note", command("replace"), "Replace text in a note", REPLACE_ARGS, true, false,
               "Replace an exact text in a note with another, without sending the whole note: old must occur "
               "exactly once unless all is true (409 otherwise, naming the lines of the matches; 404 when it "
               "does not occur). Pass the revision of your read as ifRevision to be sure nobody changed the "
               "note since (412 otherwise). Returns {\"ok\":true, \"replaced\", \"revision\"}."),
    write_tool("patch_note", command("patch"), "Edit a section", PATCH_ARGS, true, false,
               "Put content into the section of a heading (see read_section): at its end (position "
               "\"append\", the default), just below the heading (\"prepend\") or in place of the section's "
               "text (\"replace\"). 404 when no heading has that name, 409 when several do or the note has "
               "unsaved edits (unless force), 412 when ifRevision is given and the note changed. Returns "
               "{\"ok\":true, \"revision\"}."),
    write_tool("move_note", command("move"), "Move a note", MOVE_ARGS, true, false,
               "Move or rename a note within its vault and rewrite the links to it in the other notes. Fails "
               "with 409 when the target exists. Returns {\"ok\":true, \"moved\", \"rewritten\": [the notes "
               "whose links were rewritten]}."),
    write_tool("delete_note", command("delete"), "Delete a note", DELETE_ARGS, true, false,
               "Move a note to the vault's trash (it can be restored from there). Returns {\"ok\":true, "
               "\"trashed\"}. Links to it in other notes are left as they are: see get_backlinks first."),
};

// Whether the subcommand takes flags that choose the member `key`.
constexpr bool chooses(const cli::Subcommand& command, std::string_view key) {
  for (const cli::Flag& f : cli::FLAGS) {
    // The accepts test matters because flags of different subcommands may share a key; only those
    // this subcommand takes can give the member its texts.
    if (!f.choice.empty() && f.key == key && command.accepts(f)) return true;
  }
  return false;
}

// Every positional argument of the subcommand has its tool argument, and
// every flag one the subcommand accepts; the note text is for the writes
// that send one, query parameters of its own for a GET.
constexpr bool binds_its_subcommand(const ToolSpec& tool) {
  // Counts the positional arguments so that the last line can compare them with the number the
  // subcommand wants.
  std::size_t positionals = 0;
  for (const ArgSpec& arg : tool.args) {
    switch (arg.target) {
      case ArgSpec::Target::Positional:
        // Positions count from 0, so a subcommand with two positional arguments has 0 and 1.
        // parsed_args reads no position beyond those, and an argument placed there would be
        // accepted from the client and then lost.
        if (arg.position >= tool.command->positional_count()) return false;
        ++positionals;
        break;
      case ArgSpec::Target::Flag:
        if (!tool.command->accepts(*arg.flag)) return false;
        break;
      case ArgSpec::Target::Content:
        // plan_call copies the note text only when the subcommand sends content; elsewhere the
        // argument would be checked and then dropped.
        if (!tool.command->sends_content()) return false;
        break;
      case ArgSpec::Target::Query:
        // add_query runs only on a GetPlan, so a query parameter bound to a write would have no
        // effect.
        if (tool.is_write()) return false;
        break;
      case ArgSpec::Target::Choice:
        // The argument's name must equal the flags' key, because given_flags looks the chosen text
        // up under that key.
        if (!chooses(*tool.command, arg.name)) return false;
        break;
    }
  }
  // Equal counts mean that each position is filled as long as one table does not use a position
  // twice. parsed_args depends on this when it reads the positions one after another.
  return positionals == tool.command->positional_count();
}

// The lambda is called on the spot because a static_assert needs one constant expression, not a
// loop. TOOLS and the cli tables it reads must therefore stay usable in constant evaluation.
static_assert([] {
  for (const ToolSpec& tool : TOOLS) {
    if (!binds_its_subcommand(tool)) return false;
  }
  return true;
}());

// Gives the type names of JSON Schema. The switch has no default, so a compiler that warns of
// missing enumerators points here when a kind is added; the return after it only keeps each path
// returning a value.
std::string_view type_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "string";
    case ArgKind::Boolean:
      return "boolean";
    case ArgKind::Integer:
      return "integer";
  }
  return "string";
}

// The texts a Choice argument may take: the member's value without its
// flags, then each flag's choice.
std::vector<std::string_view> choices(const ToolSpec& tool, std::string_view key) {
  // The views point into the texts of the flag table and are not copies. An empty result means
  // that no flag the subcommand accepts chooses this member.
  std::vector<std::string_view> out;
  for (const cli::Flag& f : cli::FLAGS) {
    if (f.choice.empty() || f.key != key || !tool.command->accepts(f)) continue;
    // The text that means no flag is added once, before the first choice. Two flags choosing b and
    // c with a as their unchosen text give a, b, c. Flags of one key should agree on that text,
    // since only the first one's is read.
    if (out.empty()) out.push_back(f.unchosen);
    out.push_back(f.choice);
  }
  return out;
}

// The whole number `v` stands for, when it is one.
std::optional<std::uint64_t> whole_number(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The parser stores an ordinary non-negative number as int64 and turns to uint64 only above that
  // range, so both kinds have to be taken.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_double()) {
    // The upper limit is 2^53 - 1, up to which a double holds each whole number exactly. It is
    // tested before the cast, since converting a value out of range is undefined. 100.0 casts to
    // 100 and compares equal, so it is taken; 100.5 also casts to 100 but differs, so it is not;
    // NaN fails the first comparison.
    const double d = v.get_double();
    // A client may write 100 as 100.0; anything else is not a whole number.
    if (d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

// The text the command line would carry for a checked argument's value.
std::string argument_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // Only a string or a whole number that passed check_value may come here, as the optional is read
  // without a test. Going through whole_number also makes 100.0 come out as "100", the form a
  // command line would have.
  return std::to_string(*whole_number(v));
}

// The fault of a value given for `arg`, if any.
std::optional<std::string> check_value(const ToolSpec& tool, const ArgSpec& arg, const json::value& v) {
  // Quoted and shortened the same way as the names in plan_call's messages.
  const std::string name = quote_name(arg.name);
  switch (arg.kind()) {
    case ArgKind::String:
      if (!v.is_string()) return "argument " + name + " must be a string";
      if (arg.target == ArgSpec::Target::Choice) {
        const auto allowed = choices(tool, arg.name);
        // The comparison is exact, case included, against the same list that tool_listing
        // publishes as enum.
        if (std::find(allowed.begin(), allowed.end(), std::string_view(v.get_string())) == allowed.end()) {
          std::string list;
          // Joins the texts as "a, b, c"; the separator is left out while the list is still empty.
          for (std::string_view c : allowed) list += (list.empty() ? "" : ", ") + std::string(c);
          return "argument " + name + " must be one of " + list;
        }
      }
      return std::nullopt;
    case ArgKind::Boolean:
      if (!v.is_bool()) return "argument " + name + " must be a boolean";
      return std::nullopt;
    case ArgKind::Integer: {
      const auto n = whole_number(v);
      // An empty n is tested first, so the comparisons read a real number. Both bounds are
      // inclusive: with 1 to 10000, the values 1 and 10000 pass while 0 and 10001 are refused.
      if (!n || *n < arg.lowest() || *n > arg.highest()) {
        std::string range = "from " + std::to_string(arg.lowest());
        range += arg.highest() == cli::NO_UPPER_BOUND ? " up" : " to " + std::to_string(arg.highest());
        return "argument " + name + " must be a whole number " + range;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The value given for the tool argument bound to `matches`, or null.
template <class Matches>
const json::value* bound_value(const ToolSpec& tool, const json::object& arguments, Matches matches) {
  for (const ArgSpec& arg : tool.args) {
    // The first matching argument decides. Null means either that the client left it out or, after
    // the loop, that the tool has no such argument; callers treat both as not given. The pointer
    // leads into the caller's arguments and lasts no longer than they do.
    if (matches(arg)) return arguments.if_contains(arg.name);
  }
  return nullptr;
}

// Matches by the position number, so the order of the rows in an argument table does not matter
// here.
const json::value* positional_value(const ToolSpec& tool, const json::object& arguments, std::size_t position) {
  return bound_value(tool, arguments, [&](const ArgSpec& arg) {
    return arg.target == ArgSpec::Target::Positional && arg.position == position;
  });
}

// Flags are the same when their addresses are, so the caller must pass a reference to the row in
// cli::FLAGS; a copy of the row would match nothing.
const json::value* flag_value(const ToolSpec& tool, const json::object& arguments, const cli::Flag& flag) {
  return bound_value(tool, arguments,
                     [&](const ArgSpec& arg) { return arg.target == ArgSpec::Target::Flag && arg.flag == &flag; });
}

// An argument left out gives nullopt, which keeps it apart from an empty string the client gave on
// purpose.
std::optional<std::string> text_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  return argument_text(*v);
}

// A switch left out counts as false. get_bool needs a boolean, which check_value has made sure of.
bool is_true(const json::value* v) { return v != nullptr && v->get_bool(); }

// The flags the arguments give, as the command's scan records them: a
// string flag by its value, a switch when it is true.
cli_client::FlagSet given_flags(const ToolSpec& tool, const json::object& arguments) {
  cli_client::FlagSet flags;
  // Goes through the whole flag table, not only the tool's own flags; those the tool does not bind
  // find no value and stay unset.
  for (const cli::Flag& flag : cli::FLAGS) {
    const json::value* v = flag_value(tool, arguments, flag);
    if (flag.takes_value) {
      // Stores nullopt when the value was left out; the fallback below may then replace it.
      flags[flag] = text_of(v);
      if (v == nullptr) {
        for (const ArgSpec& arg : tool.args) {
          // The fallback is sent as if the client had given it. search_notes called without a
          // limit thus plans with --limit 100, and the page size its description promises does not
          // hang on a default elsewhere.
          if (arg.flag == &flag && !arg.fallback.empty()) flags[flag] = std::string(arg.fallback);
        }
      }
    } else if (is_true(v)) {
      // A switch has no value, so an empty string marks it as present. A switch given as false is
      // left unset, just like one left out.
      flags[flag] = std::string();
    }
    // A chosen text stands for the flag that chooses it.
    if (!flag.choice.empty()) {
      // Looked up by the key and not through flag_value, because one Choice argument stands for
      // several flags, each of which compares the text with its own choice.
      const json::value* chosen = arguments.if_contains(flag.key);
      if (chosen != nullptr && chosen->is_string() && chosen->get_string() == flag.choice) flags[flag] = std::string();
    }
  }
  return flags;
}

// The arguments of the tool's subcommand, as the command's scan gives them
// from its command line: the positional arguments in their order, then the
// flags. The arguments have passed the schema.
cli_client::ParsedArgs parsed_args(const ToolSpec& tool, const json::object& arguments) {
  cli_client::ParsedArgs parsed;
  for (std::size_t i = 0; i < tool.command->positional_count(); ++i) {
    // Reads the optional without a test. The static_assert gives each position a tool argument,
    // and plan_call has already refused a call that lacks a required one.
    parsed.positional.push_back(*text_of(positional_value(tool, arguments, i)));
  }
  parsed.flags = given_flags(tool, arguments);
  return parsed;
}

// Appends the tool's own query parameters, given or by their fallback.
void add_query(const ToolSpec& tool, const json::object& arguments, cli_client::GetPlan& plan) {
  for (const ArgSpec& arg : tool.args) {
    if (arg.target != ArgSpec::Target::Query) continue;
    // A value from the client wins over the fallback. With neither, the parameter is left out of
    // the query.
    if (const json::value* v = arguments.if_contains(arg.name)) {
      // A limit given as 50.0 goes out as 50, since argument_text writes whole numbers without a
      // fraction.
      plan.query.emplace_back(arg.name, argument_text(*v));
    } else if (!arg.fallback.empty()) {
      plan.query.emplace_back(arg.name, arg.fallback);
    }
  }
}

}  // namespace

std::string quote_name(std::string_view name) {
  // The name may come from the client and be of any length; the limit keeps the error message
  // short.
  constexpr std::size_t LIMIT = 64;
  std::string out = "\"";
  if (name.size() <= LIMIT) {
    out += name;
  } else {
    // The name is longer than the limit here, so name[cut] exists. If a three-byte character
    // starts at byte 63, byte 64 is a continuation byte and cut moves back to 63, where the lead
    // byte ends the loop: 63 bytes are kept and no character is split.
    std::size_t cut = LIMIT;
    // Back up to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    out += name.substr(0, cut);
    // Shows that the name was shortened. It comes on top of the limit, as do the quotes.
    out += "\u2026";
  }
  out += '"';
  return out;
}

// The span covers the constant table, so it stays valid for the whole run, and its order is that
// of the rows.
std::span<const ToolSpec> tool_table() { return TOOLS; }

// The match is exact, case included. An unknown name gives null, which the caller must test for; a
// pointer returned leads into the constant table and is not to be freed.
const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& tool : TOOLS) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

json::object tool_listing(const ToolSpec& tool) {
  json::object properties;
  json::array required;
  for (const ArgSpec& arg : tool.args) {
    json::object property{{"type", type_name(arg.kind())}, {"description", arg.description}};
    if (arg.kind() == ArgKind::Integer) {
      property["minimum"] = arg.lowest();
      // An argument without an upper bound lists NO_UPPER_BOUND itself as its maximum, while the
      // message of check_value says "up" instead.
      property["maximum"] = arg.highest();
    }
    if (arg.target == ArgSpec::Target::Choice) {
      json::array allowed;
      // Taken from the function check_value uses, so the texts listed are the texts accepted.
      for (std::string_view c : choices(tool, arg.name)) allowed.emplace_back(c);
      property["enum"] = std::move(allowed);
    }
    properties[arg.name] = std::move(property);
    if (arg.required()) required.emplace_back(arg.name);
  }
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no argument is required, as for list_vaults, so that no empty array is listed.
  if (!required.empty()) schema["required"] = std::move(required);
  // Tells the client beforehand what plan_call does with a name it does not know: the call is
  // refused.
  schema["additionalProperties"] = false;

  json::object annotations{{"title", tool.title}, {"readOnlyHint", !tool.is_write()}};
  // The hint has a meaning only for a tool that writes. The protocol takes a missing one as true,
  // so create_note has to state its false.
  if (tool.is_write()) annotations["destructiveHint"] = tool.destructive;
  annotations["idempotentHint"] = tool.idempotent;
  // Stated because the protocol assumes true when it is missing; these tools work on the vaults
  // and the editor of one app.
  annotations["openWorldHint"] = false;

  return json::object{{"name", tool.name},
                      {"title", tool.title},
                      {"description", tool.description},
                      {"inputSchema", std::move(schema)},
                      {"annotations", std::move(annotations)}};
}

Result<PlannedCall> plan_call(const ToolSpec& tool, const json::object& arguments) {
  // Unknown names are refused before anything else, so a misspelt optional argument such as
  // "ofset" is reported and not silently ignored.
  for (const auto& member : arguments) {
    bool known = false;
    for (const ArgSpec& arg : tool.args) known = known || arg.name == member.key();
    if (!known) return Error{"unknown argument " + quote_name(member.key()) + " for " + std::string(tool.name)};
  }
  for (const ArgSpec& arg : tool.args) {
    const json::value* v = arguments.if_contains(arg.name);
    // Only an argument left out is null here. A JSON null the client wrote is a value, and
    // check_value refuses it for its type.
    if (!v) {
      if (arg.required()) return Error{"missing required argument " + quote_name(arg.name)};
      continue;
    }
    // The first fault ends the call, in the order of the table's rows. Past this loop each value
    // present has the right kind and range, which the conversions below take for granted.
    if (auto fault = check_value(tool, arg, *v)) return Error{std::move(*fault)};
  }
  // The tool table binds every positional argument and only flags the
  // subcommand takes, so the planner finds no usage fault here.
  cli_client::PlanResult planned = cli_client::plan(*tool.command, parsed_args(tool, arguments));
  if (auto* u = std::get_if<cli_client::Usage>(&planned)) return Error{std::move(u->message)};
  // The content starts out empty and stays so for a subcommand that sends none.
  PlannedCall call{std::get<cli_client::RequestPlan>(std::move(planned)), {}};
  // Done after planning because the planner sees only positional texts and flags; a tool's own
  // query parameters have no place on the command line.
  if (auto* get = std::get_if<cli_client::GetPlan>(&call.plan)) add_query(tool, arguments, *get);
  if (tool.command->sends_content()) {
    // The text is read without asking whether it is there, so a tool whose subcommand sends
    // content must have a required content argument in its table. An empty string is a value like
    // any other and is passed on.
    call.content = *text_of(
        bound_value(tool, arguments, [](const ArgSpec& arg) { return arg.target == ArgSpec::Target::Content; }));
  }
  return call;
}

}  // namespace ledrix::mcp
