/*
 * Turns a line of JSON-RPC into at most one reply line, in two steps. accept() parses the line,
 * checks its envelope and protocol version, and then answers at once through Immediate, yields a
 * Job for a method that needs the app, names a request to cancel, or yields nothing. run() takes
 * the Job and lets Dispatch ask the app and shape what comes back. Whether a request follows the
 * stateless revision travels with it as a flag that decides some members and error codes. Nothing
 * is remembered between requests: a list's position lives in its cursor.
 */
#include "ledrix_mcp/server.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <set>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/text.hpp"
#include "ledrix_mcp/id_scan.hpp"
#include "ledrix_mcp/tool_result.hpp"
#include "ledrix_mcp/tools.hpp"

namespace ledrix::mcp {
namespace {

namespace json = boost::json;

// note_uri() builds on this prefix and decode_note_uri() strips it, so the two directions stay in
// step as long as both use it.
constexpr std::string_view NOTE_URI_PREFIX = "ledrix://note/";
constexpr std::string_view NOTE_URI_TEMPLATE = "ledrix://note/{vault}/{path}";
// A page of resources/list past the first: the vault it goes on in and the
// index of its first note there.
constexpr std::string_view NOTES_CURSOR_PREFIX = "notes:";

constexpr std::string_view INSTRUCTIONS =
    "Tools for the user's Markdown notes in the running Ledrix app. Start with list_vaults to get a "
    "vault id, then list_notes for the note paths; read a note before changing it. Writes fail with "
    "403 while writing is disabled in Ledrix, and update_note, append_to_note and edit_active_note "
    "fail with 409 while the note has unsaved edits in the editor unless force is true.";

std::string result_line(const json::value& id, json::value result) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// `data` appears in the error only when it is not null. A caller that could not learn the
// request's id passes null for it, as JSON-RPC asks.
std::string error_line(const json::value& id, int code, std::string_view message, json::value data = nullptr) {
  json::object error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

constexpr std::string_view VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";
// The versions a request may name in its _meta. The same array is searched by revision_of() and
// sent to the client by supported_versions(), so what is accepted and what is advertised cannot
// drift apart.
constexpr std::array SUPPORTED_VERSIONS = {STATELESS_PROTOCOL_VERSION, NEWEST_PROTOCOL_VERSION, OLDER_PROTOCOL_VERSION};

// How long a client may keep a result: the tool list and templates change
// only with the program; notes change at any time.
enum class Cache { none, program, notes };

// The result line of a request; by the stateless revision's rules, with its
// result type and, for the lists and reads it names, a cache hint.
std::string answer_line(const json::value& id, json::object result, bool stateless, Cache cache = Cache::none) {
  if (stateless) {
    result["resultType"] = "complete";
    if (cache != Cache::none) {
      // A ttl of 0 makes a client ask again for notes, which the user may edit at any moment; the
      // program's own lists are the same for everyone and so may be shared.
      result["ttlMs"] = cache == Cache::program ? 3600000 : 0;
      result["cacheScope"] = cache == Cache::program ? "public" : "private";
    }
  }
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

json::array supported_versions() {
  json::array versions;
  for (const std::string_view v : SUPPORTED_VERSIONS) versions.emplace_back(v);
  return versions;
}

// A request id as JSON-RPC and MCP allow it: a string or an integer.
bool valid_id(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// Reports failure through `ec` instead of throwing, and caps the nesting because the parser and
// the code that walks the value descend level by level. It serves both client messages and the
// app's replies.
json::value parse_bounded(std::string_view text, json::error_code& ec) {
  json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH;
  return json::parse(text, ec, {}, options);
}

// The error of a line that did not parse, answered to its id when the line
// follows the JSON grammar and one can be found in it.
std::string parse_error_line(std::string_view line, const json::error_code& ec) {
  // The line is scanned a second time, with looser rules, only once the strict parse has failed.
  // The two results together tell the cause: what the loose scan accepts broke one of the strict
  // rules, not the grammar.
  const RecoveredId found = recover_id(line);
  std::string_view what = "Parse error: not one JSON value of valid UTF-8 text";
  // Tested before the depth, so a message that has a lone surrogate and is also nested too deep is
  // reported for its surrogate.
  if (found.grammar && found.lone_surrogate) {
    what = "Parse error: a string holds a lone UTF-16 surrogate (\\ud800 to \\udfff without its pair)";
  } else if (found.grammar && ec == json::error::too_deep) {
    what = "Parse error: arrays and objects nested deeper than 64 levels";
  } else if (found.grammar) {
    what = "Parse error: a string is not valid UTF-8 text";
  }
  // The client can match the error to its request only by the id; without a valid one the error
  // goes out with a null id.
  return error_line(valid_id(found.id) ? found.id : json::value(nullptr), PARSE_ERROR, what);
}

json::object text_content(std::string text) { return json::object{{"type", "text"}, {"text", std::move(text)}}; }

// A failure of the tool itself is a successful JSON-RPC result marked isError, so that its text
// reaches whoever called the tool. error_line() is for requests that are wrong as protocol.
json::object tool_error(std::string message) {
  return json::object{{"content", json::array{text_content(std::move(message))}}, {"isError", true}};
}

// "{status} — {body}", as the ledrix command reports a refusal.
std::string status_line(const loopback_http::Reply& reply) {
  // Decoded first because trim_white_space() needs valid UTF-8, and kept in a local because the
  // trimmed text is a view into it. A 404 with the body "no such note\n" becomes "404 — no such
  // note".
  const std::string body = text::decode_utf8_lossy(reply.body);
  std::string line = std::to_string(reply.status);
  line += " \u2014 ";
  line += text::trim_white_space(body);
  return line;
}

bool success(const loopback_http::Reply& reply) { return reply.status >= 200 && reply.status <= 299; }

constexpr std::string_view CUT_OFF_MESSAGE = "the reply from Ledrix was cut off before its end";

// `text` percent-encoded, letters, digits, "-._~" (and "/" where
// `keep_slash`) as they are.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The conversion to unsigned matters for the table lookup: the byte 0xC3 must give the indexes
    // 12 and 3, where a negative char would shift to a negative index.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// The value of a hex digit, or -1.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// `text` percent-decoded ("+" stays itself), or nothing when a "%" is not
// followed by two hex digits. Written here rather than taken from
// Boost.URL, whose one compiled object would bring the start-up of the
// iostreams (their locales) into every run.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The bound makes sure both digits exist before either is read, so "%4" at the end of the text
    // is refused. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Two here and one from the loop pass the whole escape, so a "%" that came out of decoding is
    // not decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string note_uri(std::string_view vault, std::string_view path) {
  std::string uri(NOTE_URI_PREFIX);
  uri += percent_encode(vault, false);
  uri += '/';
  uri += percent_encode(path, true);
  return uri;
}

// A cursor given to a list that is one page long, or one this server did
// not issue.
std::string unknown_cursor(const json::value& id) {
  return error_line(id, INVALID_PARAMS, "Invalid params: unknown cursor");
}

// The methods whose answer asks the app.
bool asks_the_app(std::string_view method) {
  return method == "tools/call" || method == "resources/read" || method == "resources/list" ||
         method == "completion/complete";
}

// Answers that need nothing of the app.
class Immediate {
 public:
  // Keeps references to the id and params instead of copies, so an instance must not outlive the
  // message they belong to; accept_request() builds, runs and drops it in one expression.
  Immediate(const ServerOptions& options, const json::value& id, const json::object& params, bool stateless)
      : options_(options), id_(id), params_(params), stateless_(stateless) {}

  std::string run(std::string_view method) {
    if (method == "initialize") return initialize();
    if (method == "server/discover") return discover();
    // The stateless revision has no ping: any request shows the server lives.
    if (method == "ping" && !stateless_) return result_line(id_, json::object{});
    if (method == "tools/list") return list_tools();
    if (method == "resources/templates/list") return list_templates();
    return error_line(id_, METHOD_NOT_FOUND, "Method not found");
  }

 private:
  static json::object capabilities() {
    return json::object{{"tools", json::object{{"listChanged", false}}},
                        {"resources", json::object{{"listChanged", false}}},
                        {"completions", json::object{}}};
  }
  static json::object server_info() {
    return json::object{{"name", SERVER_NAME}, {"title", "Ledrix"}, {"version", ledrix::build::VERSION}};
  }

  std::string discover() {
    json::object result{{"supportedVersions", supported_versions()},
                        {"capabilities", capabilities()},
                        {"_meta", json::object{{"io.modelcontextprotocol/serverInfo", server_info()}}},
                        {"instructions", INSTRUCTIONS}};
    // Marked stateless whatever the request said, because the method itself belongs to that
    // revision.
    return answer_line(id_, std::move(result), true, Cache::program);
  }

  std::string initialize() {
    // A client gets the older revision only by asking for exactly that one. Any other request,
    // including one for an unknown version or without a version, is offered the newest, and the
    // client decides whether it can go on with it.
    std::string_view version = NEWEST_PROTOCOL_VERSION;
    if (const json::value* asked = params_.if_contains("protocolVersion"); asked && asked->is_string()) {
      if (asked->get_string() == OLDER_PROTOCOL_VERSION) version = OLDER_PROTOCOL_VERSION;
    }
    return result_line(id_, json::object{{"protocolVersion", version},
                                         {"capabilities", capabilities()},
                                         {"serverInfo", server_info()},
                                         {"instructions", INSTRUCTIONS}});
  }

  // Whether the request names a cursor: every list here but the notes is
  // one page, so any cursor is unknown to it.
  bool has_cursor() const {
    // An explicit null counts as no cursor, the same as leaving the member out.
    const json::value* cursor = params_.if_contains("cursor");
    return cursor != nullptr && !cursor->is_null();
  }

  std::string list_tools() {
    if (has_cursor()) return unknown_cursor(id_);
    json::array tools;
    for (const ToolSpec& tool : tool_table()) {
      // Leaving a write out of the list does not stop a client from calling it by name, which is
      // why call_tool() checks read_only again.
      if (options_.read_only && tool.is_write()) continue;
      tools.push_back(tool_listing(tool));
    }
    return answer_line(id_, json::object{{"tools", std::move(tools)}}, stateless_, Cache::program);
  }

  std::string list_templates() {
    if (has_cursor()) return unknown_cursor(id_);
    json::object note{{"uriTemplate", NOTE_URI_TEMPLATE},
                      {"name", "note"},
                      {"title", "Ledrix note"},
                      {"description",
                       "The Markdown text of a note: vault is a vault id from list_vaults and path the "
                       "note's path in that vault, each percent-encoded (a \"/\" in path as %2F or as is)."},
                      {"mimeType", "text/markdown"}};
    return answer_line(id_, json::object{{"resourceTemplates", json::array{std::move(note)}}}, stateless_,
                       Cache::program);
  }

  const ServerOptions& options_;
  const json::value& id_;
  const json::object& params_;
  bool stateless_;
};

// The strings of a JSON array, or of the first array member of an object.
std::vector<std::string> strings_of(const json::value& v) {
  const json::array* items = v.if_array();
  if (!items && v.is_object()) {
    for (const auto& member : v.get_object()) {
      if ((items = member.value().if_array())) break;
    }
  }
  std::vector<std::string> out;
  if (!items) return out;
  for (const json::value& item : *items) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Answers that ask the app.
class Dispatch {
 public:
  // Refers to the id and params inside `job`, so the job must stay alive and unchanged until run()
  // returns. The stop token is held by value and handed to each request sent to the app.
  Dispatch(App& app, const ServerOptions& options, const Job& job, std::stop_token stop)
      : app_(app),
        options_(options),
        id_(job.id),
        params_(job.params),
        stateless_(job.stateless),
        stop_(std::move(stop)) {}

  std::string run(std::string_view method) {
    if (method == "tools/call") return call_tool();
    if (method == "resources/list") return list_resources();
    if (method == "resources/read") return read_resource();
    if (method == "completion/complete") return complete();
    return error_line(id_, METHOD_NOT_FOUND, "Method not found");
  }

 private:
  std::string answer(json::object result, Cache cache = Cache::none) const {
    return answer_line(id_, std::move(result), stateless_, cache);
  }

  // A GET; `bounded` when its reply goes into an answer, which holds at
  // most MAX_ANSWER_LINE bytes: more than that is not read at all.
  AppResult get(std::string endpoint, std::vector<std::pair<std::string, std::string>> query, bool bounded = false) {
    return app_.send_stoppable(cli_client::GetPlan{std::move(endpoint), std::move(query)}, {}, options(bounded));
  }

  // Every request carries the stop token, so a cancelled job also ends its wait on the app.
  // Without `bounded` the reply limit stays at the default of SendOptions.
  SendOptions options(bool bounded) const {
    SendOptions send{stop_};
    if (bounded) send.max_reply_body = MAX_ANSWER_LINE;
    return send;
  }

  // The JSON of a GET's successful reply, or the sentence why there is none.
  Result<json::value> get_json(std::string endpoint, std::vector<std::pair<std::string, std::string>> query) {
    AppResult sent = get(std::move(endpoint), std::move(query));
    if (auto* u = std::get_if<Unreachable>(&sent)) return Error{std::move(u->message)};
    const loopback_http::Reply& reply = std::get<loopback_http::Reply>(sent);
    // The status is judged before the body is parsed, because a refusal may carry plain text; its
    // wording then reaches the client instead of a complaint about JSON.
    if (!success(reply)) return Error{status_line(reply)};
    if (!reply.body_complete) return Error{std::string(CUT_OFF_MESSAGE)};
    json::error_code ec;
    json::value parsed = parse_bounded(reply.body, ec);
    if (ec) return Error{"Ledrix answered with text that is not JSON"};
    return parsed;
  }

  Result<std::vector<std::string>> vault_ids() {
    auto vaults = get_json("/v1/vaults", {});
    if (vaults.failed()) return vaults.error();
    std::vector<std::string> ids;
    if (const json::array* items = vaults.value().if_array()) {
      for (const json::value& item : *items) {
        // Entries that are not objects, or have no string "id", are skipped, so one odd entry does
        // not cost the client the other vaults.
        const json::value* id = item.is_object() ? item.get_object().if_contains("id") : nullptr;
        if (id && id->is_string()) ids.emplace_back(id->get_string());
      }
    }
    return ids;
  }

  Result<std::vector<std::string>> note_paths(const std::string& vault) {
    auto notes = get_json("/v1/notes", {{"vault", vault}});
    if (notes.failed()) return notes.error();
    return strings_of(notes.value());
  }

  // A missing name or an unknown tool is an error of the request. From the arguments on, failures
  // become tool results with isError, whether they come from the planning, the connection or the
  // app's refusal.
  std::string call_tool() {
    const json::value* name = params_.if_contains("name");
    if (!name || !name->is_string()) return error_line(id_, INVALID_PARAMS, "tools/call needs the tool's name");
    const ToolSpec* tool = find_tool(name->get_string());
    if (!tool) return error_line(id_, INVALID_PARAMS, "unknown tool " + quote_name(name->get_string()));
    if (tool->is_write() && options_.read_only) {
      return result_line(
          id_, tool_error(std::string(tool->name) + " is not available: ledrix-mcp was started with --read-only"));
    }

    // Gives the pointer below something to refer to when the arguments are absent or null, so
    // plan_call() sees an empty object and can report by itself what is required.
    static const json::object no_arguments;
    const json::object* arguments = &no_arguments;
    if (const json::value* given = params_.if_contains("arguments"); given && !given->is_null()) {
      if (!given->is_object()) return answer(tool_error("arguments must be an object"));
      arguments = &given->get_object();
    }
    // Nothing has been sent yet at this point, so arguments that the plan rejects leave the notes
    // untouched.
    auto planned = plan_call(*tool, *arguments);
    if (planned.failed()) return answer(tool_error(planned.error().message));
    PlannedCall& call = planned.value();

    SendOptions send = options(true);
    send.reply_spare = true;  // the result line is built around the body
    AppResult sent = app_.send_stoppable(call.plan, std::move(call.content), send);
    if (auto* u = std::get_if<Unreachable>(&sent)) return answer(tool_error(std::move(u->message)));
    loopback_http::Reply& reply = std::get<loopback_http::Reply>(sent);
    if (!success(reply)) return answer(tool_error(status_line(reply)));
    // Tested before body_complete, so that a reply flagged both ways is reported as too large, a
    // cause the caller can act on, and not as cut off.
    if (reply.body_too_large) {
      return answer(tool_error(too_large_sentence(tool->name, reply.body.size(), true)));
    }
    if (!reply.body_complete) return answer(tool_error(std::string(CUT_OFF_MESSAGE)));
    // The body is moved, not copied, since it may be large. The last argument is raw JSON text
    // with its own leading comma, ready to follow another member of the result.
    return tool_result_line(id_, std::move(reply.body), tool->name, tool->array_member,
                            stateless_ ? R"(,"resultType":"complete")" : "");
  }

  // The cursor "notes:{vault}:{index}", vault percent-encoded: where a page
  // of resources/list begins.
  static std::optional<std::pair<std::string, std::size_t>> parse_notes_cursor(std::string_view cursor) {
    if (!cursor.starts_with(NOTES_CURSOR_PREFIX)) return std::nullopt;
    cursor.remove_prefix(NOTES_CURSOR_PREFIX.size());
    // The last colon separates the index. A colon inside the vault id is encoded as %3A when the
    // cursor is made, so "notes:my%3Avault:50" gives the vault "my:vault" and the index 50.
    const auto colon = cursor.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::size_t index = 0;
    const std::string_view digits = cursor.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // from_chars stops quietly at the first character that is no digit, so the end must be checked
    // too: "50x" would otherwise pass as 50. A number too large for size_t is reported through
    // `ec`.
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    auto vault = percent_decode(cursor.substr(0, colon));
    if (!vault) return std::nullopt;
    return std::pair{std::move(*vault), index};
  }

  // Pages run through the vaults in the app's order, and through the notes of each. As the cursor
  // holds a vault and an index and the lists are fetched afresh, notes added or removed between
  // two pages can shift what the next one shows.
  std::string list_resources() {
    std::optional<std::pair<std::string, std::size_t>> from;
    if (const json::value* cursor = params_.if_contains("cursor"); cursor && !cursor->is_null()) {
      if (cursor->is_string()) from = parse_notes_cursor(cursor->get_string());
      // Covers a cursor that is not a string as well as one that does not parse.
      if (!from) return unknown_cursor(id_);
    }
    auto vaults = vault_ids();
    if (vaults.failed()) return error_line(id_, INTERNAL_ERROR, vaults.error().message);
    std::size_t v = 0;
    std::size_t index = 0;
    if (from) {
      while (v < vaults.value().size() && vaults.value()[v] != from->first) ++v;
      // The vault named in the cursor is no longer among the app's, so there is no place to go on
      // from.
      if (v == vaults.value().size()) return unknown_cursor(id_);
      index = from->second;
    }
    json::array resources;
    std::optional<std::string> next;
    // The index from the cursor applies to the first vault visited; later ones start at 0. Suppose
    // a page held 4 notes, vault "a" had 3 and "b" had 2: the first page would take all of "a" and
    // one of "b", and end with the cursor "notes:b:1".
    for (; v < vaults.value().size() && !next; ++v, index = 0) {
      const std::string& vault = vaults.value()[v];
      auto paths = note_paths(vault);
      if (paths.failed()) return error_line(id_, INTERNAL_ERROR, paths.error().message);
      // An index equal to the size is accepted: this vault then adds nothing and the loop moves on
      // to the next.
      if (index > paths.value().size()) return unknown_cursor(id_);
      for (; index < paths.value().size(); ++index) {
        // Tested when a further note is at hand, not when the page fills up, so a last page that
        // is exactly full carries no nextCursor.
        if (resources.size() == RESOURCE_PAGE) {
          next = std::string(NOTES_CURSOR_PREFIX) + percent_encode(vault, false) + ":" + std::to_string(index);
          break;
        }
        const std::string& path = paths.value()[index];
        resources.push_back(
            json::object{{"uri", note_uri(vault, path)}, {"name", path}, {"mimeType", "text/markdown"}});
      }
    }
    json::object result{{"resources", std::move(resources)}};
    if (next) result["nextCursor"] = *next;
    return answer(std::move(result), Cache::notes);
  }

  std::string read_resource() {
    const json::value* uri_value = params_.if_contains("uri");
    if (!uri_value || !uri_value->is_string()) return error_line(id_, INVALID_PARAMS, "resources/read needs a uri");
    const std::string_view uri = uri_value->get_string();
    // Everything wrong with the URI is settled here, before the app is asked.
    auto note = decode_note_uri(uri);
    if (note.failed()) return error_line(id_, INVALID_PARAMS, note.error().message);
    auto& [vault, path] = note.value();

    AppResult sent = get("/v1/read", {{"vault", vault}, {"path", path}}, true);
    if (auto* u = std::get_if<Unreachable>(&sent)) return error_line(id_, INTERNAL_ERROR, u->message);
    const loopback_http::Reply& reply = std::get<loopback_http::Reply>(sent);
    // Sent along with the errors that follow the app's answer, so the client can see which
    // resource failed.
    const json::object data{{"uri", uri}};
    // The stateless revision says so with the code of invalid params.
    if (reply.status == 404) {
      return error_line(id_, stateless_ ? INVALID_PARAMS : RESOURCE_NOT_FOUND, status_line(reply), data);
    }
    if (!success(reply)) return error_line(id_, INTERNAL_ERROR, status_line(reply), data);
    if (reply.body_too_large) {
      return error_line(id_, INTERNAL_ERROR, too_large_sentence("resources/read", reply.body.size(), true), data);
    }
    if (!reply.body_complete) return error_line(id_, INTERNAL_ERROR, CUT_OFF_MESSAGE, data);

    json::error_code ec;
    json::value parsed = parse_bounded(reply.body, ec);
    // The parse error is tested first, so a malformed reply, one that is not an object and one
    // without "content" all end in the same message below.
    const json::value* content = (!ec && parsed.is_object()) ? parsed.get_object().if_contains("content") : nullptr;
    if (!content || !content->is_string()) {
      return error_line(id_, INTERNAL_ERROR, "Ledrix answered the read without the note's content", data);
    }
    json::object item{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", *content}};
    std::string line = answer(json::object{{"contents", json::array{std::move(item)}}}, Cache::notes);
    // The reply kept within the limit, but the answer wraps the text in its own envelope and names
    // the URI, so the finished line has to be measured again.
    if (line.size() > MAX_ANSWER_LINE) {
      return error_line(id_, INTERNAL_ERROR, too_large_sentence("resources/read", line.size()), data);
    }
    return line;
  }

  // ledrix://note/{vault}/{path}: the vault up to the first "/", the rest
  // the path; each percent-decoded.
  static Result<std::pair<std::string, std::string>> decode_note_uri(std::string_view uri) {
    const std::string not_a_note = "not a note URI: expected ledrix://note/{vault}/{path}";
    if (!uri.starts_with(NOTE_URI_PREFIX)) return Error{not_a_note};
    uri.remove_prefix(NOTE_URI_PREFIX.size());
    const auto slash = uri.find('/');
    // Refuses an empty vault, a missing separator and an empty path, in that order.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == uri.size()) return Error{not_a_note};
    std::pair<std::string, std::string> parts;
    for (auto [encoded, out] :
         {std::pair{uri.substr(0, slash), &parts.first}, std::pair{uri.substr(slash + 1), &parts.second}}) {
      auto decoded = percent_decode(encoded);
      if (!decoded) return Error{"the note URI has a malformed percent-encoding"};
      *out = std::move(*decoded);
      // Escapes can spell any byte, so the check must follow the decoding: "%FF" decodes without
      // trouble but is not UTF-8, and the path later goes into a request and into JSON.
      if (!text::is_valid_utf8(*out)) return Error{"the note URI does not decode to UTF-8 text"};
    }
    return parts;
  }

  // The string member `name` of an object member `outer` of the params.
  const json::string* nested_string(std::string_view outer, std::string_view name) const {
    const json::value* o = params_.if_contains(outer);
    const json::value* v = o && o->is_object() ? o->get_object().if_contains(name) : nullptr;
    return v && v->is_string() ? &v->get_string() : nullptr;
  }

  // Which argument names a completion may be asked for: the template's, or
  // a tool's (the "ref/tool" reference names the tool).
  std::optional<std::string> completion_error() const {
    // Nothing returned means that the reference is acceptable. It also means that ref.type is a
    // string, which complete() relies on when it dereferences it without a test of its own.
    const json::string* type = nested_string("ref", "type");
    if (!type) return "Invalid params: completion/complete needs ref with its type";
    if (*type == "ref/resource") {
      const json::string* uri = nested_string("ref", "uri");
      if (!uri || *uri != NOTE_URI_TEMPLATE) return "Invalid params: unknown resource template";
      return std::nullopt;
    }
    if (*type == "ref/tool") {
      const json::string* name = nested_string("ref", "name");
      if (!name || !find_tool(*name)) return "Invalid params: unknown tool";
      return std::nullopt;
    }
    // This server has no prompts, so a prompt's argument has no values.
    if (*type == "ref/prompt") return std::nullopt;
    return "Invalid params: unknown reference type";
  }

  std::string complete() {
    if (auto error = completion_error()) return error_line(id_, INVALID_PARAMS, *error);
    const json::string* argument = nested_string("argument", "name");
    const json::string* value = nested_string("argument", "value");
    if (!argument || !value) {
      return error_line(id_, INVALID_PARAMS, "Invalid params: completion/complete needs argument with name and value");
    }
    // A prompt has nothing to complete.
    const bool prompt = *nested_string("ref", "type") == "ref/prompt";
    std::vector<std::string> values = prompt ? std::vector<std::string>{} : candidates(*argument, *value);
    // Taken before the list is cut, since it feeds both "total" and "hasMore" below.
    const std::size_t total = values.size();
    if (values.size() > MAX_COMPLETIONS) values.resize(MAX_COMPLETIONS);
    json::array list;
    for (std::string& v : values) list.emplace_back(std::move(v));
    return answer(json::object{
        {"completion",
         json::object{{"values", std::move(list)}, {"total", total}, {"hasMore", total > MAX_COMPLETIONS}}}});
  }

  // What `argument` (a vault id or a note path) may be, given its `value`
  // so far.
  std::vector<std::string> candidates(std::string_view argument, std::string_view value) {
    // A failure to reach the app leaves this empty: a completion is only a suggestion, so the
    // client gets no values instead of an error.
    std::vector<std::string> values;
    if (argument == "vault") {
      auto ids = vault_ids();
      if (!ids.failed()) {
        for (std::string& id : ids.value()) {
          if (std::string_view(id).starts_with(value)) values.push_back(std::move(id));
        }
      }
    } else if (argument == "path") {
      // A path has meaning only inside a vault, which the client passes as an argument already
      // filled in, under context.arguments. Without it there is nothing to suggest.
      const json::value* context = params_.if_contains("context");
      const json::value* given =
          context && context->is_object() ? context->get_object().if_contains("arguments") : nullptr;
      const json::value* vault = given && given->is_object() ? given->get_object().if_contains("vault") : nullptr;
      if (vault && vault->is_string()) values = complete_path(std::string(vault->get_string()), value);
    }
    return values;
  }

  // The names one level below `prefix` in the vault (folders end in "/"),
  // each as a whole path, in order.
  std::vector<std::string> complete_path(const std::string& vault, std::string_view prefix) {
    // The part of the prefix up to and including its last slash: "a/b/c" gives "a/b/". Without a
    // slash, rfind gives npos, and adding 1 wraps to 0, which leaves the folder empty.
    const std::string folder(prefix.substr(0, prefix.rfind('/') + 1));
    std::set<std::string> names;
    auto listed =
        get_json("/v1/paths",
                 {{"vault", vault}, {"prefix", std::string(prefix)}, {"limit", std::to_string(MAX_COMPLETIONS + 1)}});
    if (!listed.failed()) {
      for (std::string& name : strings_of(listed.value())) {
        // Accepts names given as whole paths or relative to the folder. With the folder "work/",
        // both "work/a.md" and "a.md" end up as "work/a.md".
        std::string path = std::string_view(name).starts_with(folder) ? std::move(name) : folder + name;
        if (std::string_view(path).starts_with(prefix)) names.insert(std::move(path));
      }
      return {names.begin(), names.end()};
    }
    // An app without /v1/paths: the note list, cut one level below.
    auto notes = note_paths(vault);
    if (notes.failed()) return {};
    for (const std::string& path : notes.value()) {
      if (!std::string_view(path).starts_with(prefix)) continue;
      // The search starts after the folder, so just the next level is cut. For the prefix
      // "work/pl" the note "work/plans/q1.md" has its slash at 10 and gives "work/plans/", while
      // "work/plan.md" has none and stays whole. The set merges the many notes of one folder into
      // a single entry.
      const auto slash = path.find('/', folder.size());
      names.insert(slash == std::string::npos ? path : path.substr(0, slash + 1));
    }
    return {names.begin(), names.end()};
  }

  App& app_;
  const ServerOptions& options_;
  const json::value& id_;
  const json::object& params_;
  bool stateless_;
  std::stop_token stop_;
};

// The revision a request is served by, from the version its _meta names:
// true for the stateless one, false for a revision of the handshake (or
// none named); or the refusal of a version not supported.
std::variant<bool, std::string> revision_of(const json::value& id, const json::object* params) {
  // Every step tolerates absence: no params, no _meta, or no version in it all mean a client of
  // the handshake, which has no need to name its version here.
  const json::value* meta = params ? params->if_contains("_meta") : nullptr;
  const json::value* version = meta && meta->is_object() ? meta->get_object().if_contains(VERSION_KEY) : nullptr;
  if (!version) return false;
  if (!version->is_string()) {
    return error_line(id, INVALID_PARAMS, "Invalid params: the protocol version in _meta must be a string");
  }
  const std::string_view asked = version->get_string();
  if (std::ranges::find(SUPPORTED_VERSIONS, asked) == SUPPORTED_VERSIONS.end()) {
    return error_line(id, UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version",
                      json::object{{"supported", supported_versions()}, {"requested", asked}});
  }
  if (asked != STATELESS_PROTOCOL_VERSION) return false;
  // There is no handshake to learn the capabilities from, so each stateless request must bring
  // them. Only their presence as an object is checked; their contents are not used.
  const json::value* capabilities = meta->get_object().if_contains(CAPABILITIES_KEY);
  if (!capabilities || !capabilities->is_object()) {
    return error_line(id, INVALID_PARAMS,
                      "Invalid params: _meta needs the client's capabilities (" + std::string(CAPABILITIES_KEY) + ")");
  }
  return true;
}

// The checks of a message as JSON-RPC: a reply at once, or the job.
// A notification needs no answer; a cancellation names the request to stop.
Accepted accept_notification(std::string_view name, const json::object* params) {
  // Other notifications are accepted in silence, and so is a cancellation without a valid
  // requestId, since a notification gets no reply that could carry an error.
  const json::value* request = params && name == "notifications/cancelled" ? params->if_contains("requestId") : nullptr;
  if (request && valid_id(*request)) return Cancel{*request};
  return std::monostate{};
}

// A request (or notification) whose envelope has passed the checks.
Accepted accept_request(const ServerOptions& options, const json::value* id, std::string_view name,
                        json::object* params) {
  if (!id) return accept_notification(name, params);
  // server/discover counts as stateless even when its _meta names no version, as a client may call
  // it to find out which versions there are.
  bool stateless = name == "server/discover";
  // initialize settles the version from its own params, so whatever its _meta says is not
  // examined.
  if (name != "initialize") {
    auto revision = revision_of(*id, params);
    if (auto* refusal = std::get_if<std::string>(&revision)) return std::move(*refusal);
    stateless = stateless || std::get<bool>(revision);
  }
  if (asks_the_app(name)) {
    // The job outlives the parsed message, which ends with accept(). Hence the id and the name are
    // copied and the params moved out, leaving the message's own object emptied.
    return Job{*id, std::string(name), params ? std::move(*params) : json::object{}, stateless};
  }
  // Static, because Immediate keeps a reference to the params it is given.
  static const json::object no_params;
  return Immediate(options, *id, params ? *params : no_params, stateless).run(name);
}

// The checks run from the outside in, and the first that fails decides the reply. Params are
// looked at last, once it is known whether the message is a request at all.
Accepted accept_value(const ServerOptions& options, json::value& message) {
  static const json::value null_id;
  if (message.is_array()) return error_line(null_id, INVALID_REQUEST, "Invalid Request: batches are not supported");
  if (!message.is_object()) return error_line(null_id, INVALID_REQUEST, "Invalid Request: a message is an object");
  json::object& object = message.get_object();

  const json::value* id = object.if_contains("id");
  // An id of the wrong type is answered as null here, so the errors before the check of the id
  // itself can already use reply_id. The null value is static, as a reference to it is kept.
  const json::value& reply_id = id && valid_id(*id) ? *id : null_id;
  const json::value* version = object.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const json::value* method = object.if_contains("method");
  if (!method) {
    // A response from the client: this server sends no requests, so there
    // is nothing to match it with.
    if (id && (object.contains("result") || object.contains("error"))) return std::monostate{};
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: no \"method\"");
  }
  if (!method->is_string()) {
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: \"method\" must be a string");
  }
  if (id && !valid_id(*id)) {
    return error_line(null_id, INVALID_REQUEST, "Invalid Request: \"id\" must be a string or an integer");
  }
  json::object* params = nullptr;
  if (json::value* p = object.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) {
      // Without an id this is a notification, which is dropped in silence where a request would
      // get the error.
      if (!id) return std::monostate{};
      return error_line(reply_id, INVALID_PARAMS, "Invalid params: \"params\" must be an object");
    }
    params = &p->get_object();
  }
  return accept_request(options, id, method->get_string(), params);
}

}  // namespace

// Never asks the app, so it returns without waiting on it; the slow work is left to run().
// Trailing blanks and the carriage return of a CRLF line end are cut off first.
Accepted Server::accept(std::string_view line) const {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // A blank line between messages is no message and gets no parse error.
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::monostate{};
  try {
    json::error_code ec;
    json::value message = parse_bounded(line, ec);
    if (ec) return parse_error_line(line, ec);
    return accept_value(options_, message);
  } catch (const std::exception&) {
    // Only memory exhaustion gets here; the next message may fare better.
    return error_line(nullptr, INTERNAL_ERROR, "Internal error: out of memory handling this message");
  }
}

// Changes neither the server nor the job. The job must live until this returns, as Dispatch refers
// into it, and its id is still at hand for the error below.
std::string Server::run(const Job& job, std::stop_token stop) const {
  try {
    return Dispatch(app_, options_, job, std::move(stop)).run(job.method);
  } catch (const std::exception&) {
    return error_line(job.id, INTERNAL_ERROR, "Internal error: out of memory handling this message");
  }
}

// Both steps in a row, for a caller that can wait for the app. The job runs with a default stop
// token, which can never be triggered, and a cancellation, like a notification, gives no reply.
std::optional<std::string> Server::handle_line(std::string_view line) {
  Accepted accepted = accept(line);
  if (auto* reply = std::get_if<std::string>(&accepted)) return std::move(*reply);
  if (auto* job = std::get_if<Job>(&accepted)) return run(*job);
  return std::nullopt;
}

// Takes whatever id the scan of the skipped message found; null or an unusable value makes the
// reply go out with a null id.
std::string Server::oversized_reply(std::size_t limit, const json::value& id) {
  return error_line(valid_id(id) ? id : json::value(nullptr), INVALID_REQUEST,
                    "Invalid Request: the message is longer than the limit of " + std::to_string(limit) + " bytes");
}

}  // namespace ledrix::mcp
