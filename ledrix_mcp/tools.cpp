#include "ledrix_mcp/tools.hpp"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace ledrix::mcp {
namespace {

namespace json = boost::json;
using cli_client::GetPlan;
using cli_client::WritePlan;

constexpr std::string_view VAULT_TEXT = "The vault id, as list_vaults gives it (never a guessed name).";
constexpr std::string_view PATH_TEXT =
    "The note's path relative to the vault root, as list_notes gives it, e.g. \"folder/note.md\".";
constexpr std::string_view CONTENT_TEXT =
    "The Markdown text to write, exactly as it should stand in the note.";
constexpr std::string_view FORCE_TEXT =
    "Write even when the note is open in the editor with unsaved edits, discarding what the user "
    "typed there. Default false; set it only after a 409 and only when losing those edits is intended.";

constexpr std::array NO_ARGS = std::array<ArgSpec, 0>{};
constexpr std::array VAULT_ARGS = {ArgSpec{"vault", ArgKind::String, true, "vault", VAULT_TEXT}};
constexpr std::array NOTE_ARGS = {ArgSpec{"vault", ArgKind::String, true, "vault", VAULT_TEXT},
                                  ArgSpec{"path", ArgKind::String, true, "path", PATH_TEXT}};
constexpr std::array SEARCH_ARGS = {
    ArgSpec{"query", ArgKind::String, true, "q",
            "The text to look for; a regular expression when regex is true."},
    ArgSpec{"vault", ArgKind::String, false, "vault",
            "Search only this vault (an id from list_vaults). Omit it to search every vault."},
    ArgSpec{"caseSensitive", ArgKind::Boolean, false, "caseSensitive",
            "Match upper and lower case exactly. Default false."},
    ArgSpec{"wholeWord", ArgKind::Boolean, false, "wholeWord",
            "Match whole words only. Default false."},
    ArgSpec{"regex", ArgKind::Boolean, false, "regex",
            "Treat query as a regular expression. Default false."},
};
constexpr std::array CREATE_ARGS = {ArgSpec{"vault", ArgKind::String, true, {}, VAULT_TEXT},
                                    ArgSpec{"path", ArgKind::String, true, {}, PATH_TEXT},
                                    ArgSpec{"content", ArgKind::String, true, {}, CONTENT_TEXT}};
constexpr std::array WRITE_ARGS = {ArgSpec{"vault", ArgKind::String, true, {}, VAULT_TEXT},
                                   ArgSpec{"path", ArgKind::String, true, {}, PATH_TEXT},
                                   ArgSpec{"content", ArgKind::String, true, {}, CONTENT_TEXT},
                                   ArgSpec{"force", ArgKind::Boolean, false, {}, FORCE_TEXT}};
constexpr std::array ACTIVE_WRITE_ARGS = {ArgSpec{"content", ArgKind::String, true, {}, CONTENT_TEXT},
                                          ArgSpec{"force", ArgKind::Boolean, false, {}, FORCE_TEXT}};

// Reads: endpoint set, op empty. Writes: endpoint empty, op set.
ToolSpec read_tool(std::string_view name, std::string_view title, std::string_view endpoint,
                   std::span<const ArgSpec> args, std::string_view description,
                   std::string_view array_member = "items") {
  ToolSpec t;
  t.name = name;
  t.title = title;
  t.description = description;
  t.args = args;
  t.endpoint = endpoint;
  t.idempotent = true;
  t.array_member = array_member;
  return t;
}

ToolSpec write_tool(std::string_view name, std::string_view title, std::string_view op,
                    std::span<const ArgSpec> args, bool destructive, bool idempotent,
                    std::string_view description) {
  ToolSpec t;
  t.name = name;
  t.title = title;
  t.description = description;
  t.args = args;
  t.op = op;
  t.destructive = destructive;
  t.idempotent = idempotent;
  return t;
}

const std::array<ToolSpec, 15>& table() {
  static const std::array<ToolSpec, 15> tools = {
      read_tool("list_vaults", "List vaults", "/v1/vaults", NO_ARGS,
                "List the vaults (note folders) open in Ledrix. Returns a JSON array of objects with "
                "\"id\", \"name\", \"path\" and \"mode\". Call this first: every note tool needs a vault "
                "id from this list; never guess one.",
                "vaults"),
      read_tool("list_notes", "List notes", "/v1/notes", VAULT_ARGS,
                "List the Markdown notes of one vault. Returns a JSON array of note paths relative to "
                "the vault root, e.g. \"folder/note.md\"; pass them unchanged as path to the other "
                "note tools.",
                "notes"),
      read_tool("read_note", "Read a note", "/v1/read", NOTE_ARGS,
                "Read one note. Returns an object with \"content\" (the note's Markdown text), \"live\" "
                "and \"dirty\". When live or dirty is true, content is the editor's current buffer "
                "with the user's unsaved edits, not the file on disk. Read a note before changing it."),
      read_tool("get_outline", "Note outline", "/v1/outline", NOTE_ARGS,
                "Get the heading outline of one note (its Markdown headings, with level and line), "
                "to see its structure without reading the whole text.",
                "outline"),
      read_tool("search_notes", "Search notes", "/v1/search", SEARCH_ARGS,
                "Search the notes' text. Returns the matching notes, each with \"relativePath\" and "
                "\"hits\" (line number, line content and match span). By default the query is a plain "
                "text matched without regard to case, in every vault.",
                "results"),
      read_tool("get_active_note", "Active note", "/v1/active-note", NO_ARGS,
                "Get the note open in the editor's active tab: an object with \"vaultId\", "
                "\"relativePath\" and more, or null when no note is open."),
      read_tool("list_tabs", "Open tabs", "/v1/tabs", NO_ARGS,
                "List the editor's open tabs: which notes are open, in which vault, and which tab is "
                "active.",
                "tabs"),
      read_tool("get_selection", "Editor selection", "/v1/selection", NO_ARGS,
                "Get the text the user has selected in the editor and where it is (\"from\" and \"to\", "
                "each with line and column), or null when nothing is selected."),
      read_tool("list_recent", "Recent notes", "/v1/recent", NO_ARGS,
                "List the notes the user opened recently, most recent first: a hint at what the user is "
                "working on.",
                "recent"),
      read_tool("get_info", "App info", "/v1/info", NO_ARGS,
                "Get the app's version and whether writing is enabled: {\"version\", \"writeEnabled\"}. "
                "While writeEnabled is false every write tool fails with 403."),
      read_tool("ping", "Ping", "/v1/ping", NO_ARGS,
                "Check that Ledrix is running with agent access enabled; returns \"pong\"."),
      write_tool("create_note", "Create a note", "create", CREATE_ARGS, false, true,
                 "Create a new note holding content. It never overwrites: when the note already exists "
                 "it fails with 409 (use update_note to replace an existing note). Fails with 404 for an "
                 "unknown vault and 403 while writing is disabled in Ledrix's settings. Returns "
                 "{\"ok\":true}."),
      write_tool("update_note", "Replace a note", "update", WRITE_ARGS, true, true,
                 "Replace the whole text of an existing note with content; the previous text is lost, so "
                 "read the note first. Fails with 409 when the note is open in the editor with unsaved "
                 "edits: call again with force true only if discarding the user's unsaved typing is "
                 "intended. 404 for a missing vault or note, 403 while writing is disabled. Returns "
                 "{\"ok\":true}."),
      write_tool("append_to_note", "Append to a note", "append", WRITE_ARGS, false, false,
                 "Add content at the end of an existing note, exactly as given (start it with a line "
                 "break when it should begin on a new line). Fails with 409 when the note is open in the "
                 "editor with unsaved edits unless force is true (which discards those edits), 404 for a "
                 "missing vault or note, 403 while writing is disabled. Returns {\"ok\":true}."),
      write_tool("edit_active_note", "Replace the active note", "edit-active", ACTIVE_WRITE_ARGS, true, true,
                 "Replace the whole text of the note open in the editor's active tab (see "
                 "get_active_note) with content. Fails with 400 when no note is open, with 409 when it has "
                 "unsaved edits unless force is true (which discards what the user typed), 403 while "
                 "writing is disabled. Returns {\"ok\":true}."),
  };
  return tools;
}

std::string_view type_name(ArgKind kind) { return kind == ArgKind::String ? "string" : "boolean"; }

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

std::span<const ToolSpec> tool_table() { return table(); }

const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& tool : table()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

json::object tool_listing(const ToolSpec& tool) {
  json::object properties;
  json::array required;
  for (const ArgSpec& arg : tool.args) {
    properties[arg.name] = json::object{{"type", type_name(arg.kind)}, {"description", arg.description}};
    if (arg.required) required.emplace_back(arg.name);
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
      if (arg.required) return Error{"missing required argument " + quote_name(arg.name)};
      continue;
    }
    if ((arg.kind == ArgKind::String && !v->is_string()) || (arg.kind == ArgKind::Boolean && !v->is_bool())) {
      return Error{"argument " + quote_name(arg.name) + " must be a " + std::string(type_name(arg.kind))};
    }
  }

  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::value* v = arguments.if_contains(name);
    if (!v) return std::nullopt;
    return std::string(v->get_string());
  };
  auto flag = [&](std::string_view name) {
    const json::value* v = arguments.if_contains(name);
    return v && v->get_bool();
  };

  PlannedCall call;
  if (!tool.is_write()) {
    GetPlan plan{std::string(tool.endpoint), {}};
    for (const ArgSpec& arg : tool.args) {
      if (arg.kind == ArgKind::String) {
        if (auto value = text(arg.name)) plan.query.emplace_back(arg.query_key, std::move(*value));
      } else if (flag(arg.name)) {
        plan.query.emplace_back(arg.query_key, "true");
      }
    }
    call.plan = std::move(plan);
    return call;
  }
  call.plan = WritePlan{text("vault"), text("path"), std::string(tool.op), flag("force")};
  call.content = *text("content");
  return call;
}

}  // namespace ledrix::mcp
