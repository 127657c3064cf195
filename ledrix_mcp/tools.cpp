#include "ledrix_mcp/tools.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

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

constexpr std::array NO_ARGS = std::array<ArgSpec, 0>{};
constexpr std::array VAULT_ARGS = {positional(0, "vault", VAULT_TEXT)};
constexpr std::array PATHS_ARGS = {
    positional(0, "vault", VAULT_TEXT),
    positional(1, "prefix",
               "The start of the paths wanted, e.g. \"Daily/\" or \"Daily/2024-\"; \"\" for the vault's top "
               "level."),
};
constexpr std::array NOTE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT)};
constexpr std::array SEARCH_ARGS = {
    positional(0, "query", "The text to look for; a regular expression when regex is true."),
    flag("--vault", "Search only this vault (an id from list_vaults). Omit it to search every vault."),
    flag("--case-sensitive", "Match upper and lower case exactly. Default false."),
    flag("--whole-word", "Match whole words only. Default false."),
    flag("--regex", "Treat query as a regular expression. Default false."),
};
// create never overwrites, so force has nothing to override there.
constexpr std::array CREATE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT),
                                    content(CONTENT_TEXT)};
constexpr std::array WRITE_ARGS = {positional(0, "vault", VAULT_TEXT), positional(1, "path", PATH_TEXT),
                                   content(CONTENT_TEXT), flag("--force", FORCE_TEXT)};
constexpr std::array ACTIVE_WRITE_ARGS = {content(CONTENT_TEXT), flag("--force", FORCE_TEXT)};

// The subcommand row named `name`; an unknown name does not compile.
consteval const cli::Subcommand* command(std::string_view name) {
  for (const cli::Subcommand& c : cli::SUBCOMMANDS) {
    if (c.name == name) return &c;
  }
  throw "no such subcommand";
}

constexpr ToolSpec read_tool(std::string_view name, const cli::Subcommand* subcommand, std::string_view title,
                             std::span<const ArgSpec> args, std::string_view description,
                             std::string_view array_member = "items") {
  return ToolSpec{name, subcommand, title, description, args, false, true, array_member};
}

constexpr ToolSpec write_tool(std::string_view name, const cli::Subcommand* subcommand, std::string_view title,
                              std::span<const ArgSpec> args, bool destructive, bool idempotent,
                              std::string_view description) {
  return ToolSpec{name, subcommand, title, description, args, destructive, idempotent};
}

constexpr std::array TOOLS = {
    read_tool("list_vaults", command("vaults"), "List vaults", NO_ARGS,
              "List the vaults (note folders) open in Ledrix. Returns a JSON array of objects with "
              "\"id\", \"name\", \"path\" and \"mode\". Call this first: every note tool needs a vault "
              "id from this list; never guess one.",
              "vaults"),
    read_tool("list_notes", command("notes"), "List notes", VAULT_ARGS,
              "List the Markdown notes of one vault. Returns a JSON array of note paths relative to "
              "the vault root, e.g. \"folder/note.md\"; pass them unchanged as path to the other "
              "note tools.",
              "notes"),
    read_tool("list_paths", command("paths"), "List paths", PATHS_ARGS,
              "List the notes and folders one level below the folder of prefix whose names begin with the "
              "rest of prefix, in bytewise order, at most 1000: notes as their paths, folders as their "
              "path with a final \"/\". Use it to walk a large vault folder by folder instead of "
              "listing every note.",
              "paths"),
    read_tool("read_note", command("read"), "Read a note", NOTE_ARGS,
              "Read one note. Returns an object with \"content\" (the note's Markdown text), \"live\" "
              "and \"dirty\". When live or dirty is true, content is the editor's current buffer "
              "with the user's unsaved edits, not the file on disk. Read a note before changing it."),
    read_tool("get_outline", command("outline"), "Note outline", NOTE_ARGS,
              "Get the heading outline of one note (its Markdown headings, with level and line), "
              "to see its structure without reading the whole text.",
              "outline"),
    read_tool("search_notes", command("search"), "Search notes", SEARCH_ARGS,
              "Search the notes' text. Returns the matching notes, each with \"relativePath\" and "
              "\"hits\" (line number, line content and match span). By default the query is a plain "
              "text matched without regard to case, in every vault.",
              "results"),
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
               "{\"ok\":true}."),
    write_tool("update_note", command("update"), "Replace a note", WRITE_ARGS, true, true,
               "Replace the whole text of an existing note with content; the previous text is lost, so "
               "read the note first. Fails with 409 when the note is open in the editor with unsaved "
               "edits: call again with force true only if discarding the user's unsaved typing is "
               "intended. 404 for a missing vault or note, 403 while writing is disabled. Returns "
               "{\"ok\":true}."),
    write_tool("append_to_note", command("append"), "Append to a note", WRITE_ARGS, false, false,
               "Add content at the end of an existing note, exactly as given (start it with a line "
               "break when it should begin on a new line). Fails with 409 when the note is open in the "
               "editor with unsaved edits unless force is true (which discards those edits), 404 for a "
               "missing vault or note, 403 while writing is disabled. Returns {\"ok\":true}."),
    write_tool("edit_active_note", command("edit-active"), "Replace the active note", ACTIVE_WRITE_ARGS, true, true,
               "Replace the whole text of the note open in the editor's active tab (see "
               "get_active_note) with content. Fails with 400 when no note is open, with 409 when it has "
               "unsaved edits unless force is true (which discards what the user typed), 403 while "
               "writing is disabled. Returns {\"ok\":true}."),
};

// Every positional argument of the subcommand has its tool argument, and
// every flag one the subcommand accepts; the note text is for writes only.
constexpr bool binds_its_subcommand(const ToolSpec& tool) {
  std::size_t positionals = 0;
  for (const ArgSpec& arg : tool.args) {
    switch (arg.target) {
      case ArgSpec::Target::Positional:
        if (arg.position >= tool.command->positional_count()) return false;
        ++positionals;
        break;
      case ArgSpec::Target::Flag:
        if (!tool.command->accepts(*arg.flag)) return false;
        break;
      case ArgSpec::Target::Content:
        if (!tool.is_write()) return false;
        break;
    }
  }
  return positionals == tool.command->positional_count();
}

static_assert([] {
  for (const ToolSpec& tool : TOOLS) {
    if (!binds_its_subcommand(tool)) return false;
  }
  return true;
}());

std::string_view type_name(ArgKind kind) { return kind == ArgKind::String ? "string" : "boolean"; }

// The value given for the tool argument bound to `matches`, or null.
template <class Matches>
const json::value* bound_value(const ToolSpec& tool, const json::object& arguments, Matches matches) {
  for (const ArgSpec& arg : tool.args) {
    if (matches(arg)) return arguments.if_contains(arg.name);
  }
  return nullptr;
}

const json::value* positional_value(const ToolSpec& tool, const json::object& arguments, std::size_t position) {
  return bound_value(tool, arguments, [&](const ArgSpec& arg) {
    return arg.target == ArgSpec::Target::Positional && arg.position == position;
  });
}

const json::value* flag_value(const ToolSpec& tool, const json::object& arguments, const cli::Flag& flag) {
  return bound_value(tool, arguments,
                     [&](const ArgSpec& arg) { return arg.target == ArgSpec::Target::Flag && arg.flag == &flag; });
}

std::optional<std::string> text_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  return std::string(v->get_string());
}

bool is_true(const json::value* v) { return v != nullptr && v->get_bool(); }

// The flags the arguments give, as the command's scan records them: a
// string flag by its value, a switch when it is true.
cli_client::FlagSet given_flags(const ToolSpec& tool, const json::object& arguments) {
  cli_client::FlagSet flags;
  for (const cli::Flag& flag : cli::FLAGS) {
    const json::value* v = flag_value(tool, arguments, flag);
    if (flag.takes_value) {
      flags[flag] = text_of(v);
    } else if (is_true(v)) {
      flags[flag] = std::string();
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
    parsed.positional.push_back(*text_of(positional_value(tool, arguments, i)));
  }
  parsed.flags = given_flags(tool, arguments);
  return parsed;
}

}  // namespace

std::string quote_name(std::string_view name) {
  constexpr std::size_t LIMIT = 64;
  std::string out = "\"";
  if (name.size() <= LIMIT) {
    out += name;
  } else {
    std::size_t cut = LIMIT;
    // Back up to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    out += name.substr(0, cut);
    out += "\u2026";
  }
  out += '"';
  return out;
}

std::span<const ToolSpec> tool_table() { return TOOLS; }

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
    properties[arg.name] = json::object{{"type", type_name(arg.kind())}, {"description", arg.description}};
    if (arg.required()) required.emplace_back(arg.name);
  }
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;

  json::object annotations{{"title", tool.title}, {"readOnlyHint", !tool.is_write()}};
  if (tool.is_write()) annotations["destructiveHint"] = tool.destructive;
  annotations["idempotentHint"] = tool.idempotent;
  annotations["openWorldHint"] = false;

  return json::object{{"name", tool.name},
                      {"title", tool.title},
                      {"description", tool.description},
                      {"inputSchema", std::move(schema)},
                      {"annotations", std::move(annotations)}};
}

Result<PlannedCall> plan_call(const ToolSpec& tool, const json::object& arguments) {
  for (const auto& member : arguments) {
    bool known = false;
    for (const ArgSpec& arg : tool.args) known = known || arg.name == member.key();
    if (!known) return Error{"unknown argument " + quote_name(member.key()) + " for " + std::string(tool.name)};
  }
  for (const ArgSpec& arg : tool.args) {
    const json::value* v = arguments.if_contains(arg.name);
    if (!v) {
      if (arg.required()) return Error{"missing required argument " + quote_name(arg.name)};
      continue;
    }
    if ((arg.kind() == ArgKind::String && !v->is_string()) || (arg.kind() == ArgKind::Boolean && !v->is_bool())) {
      return Error{"argument " + quote_name(arg.name) + " must be a " + std::string(type_name(arg.kind()))};
    }
  }
  // The tool table binds every positional argument and only flags the
  // subcommand takes, so the planner finds no usage fault here.
  cli_client::PlanResult planned = cli_client::plan(*tool.command, parsed_args(tool, arguments));
  if (auto* u = std::get_if<cli_client::Usage>(&planned)) return Error{std::move(u->message)};
  PlannedCall call{std::get<cli_client::RequestPlan>(std::move(planned)), {}};
  if (tool.is_write()) {
    call.content = *text_of(
        bound_value(tool, arguments, [](const ArgSpec& arg) { return arg.target == ArgSpec::Target::Content; }));
  }
  return call;
}

}  // namespace ledrix::mcp
