#include "ledrix_mcp/server.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cmath>
#include <exception>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/text.hpp"
#include "ledrix_mcp/tools.hpp"

namespace ledrix::mcp {
namespace {

namespace json = boost::json;

constexpr std::string_view NOTE_URI_PREFIX = "ledrix://note/";

constexpr std::string_view INSTRUCTIONS =
    "Tools for the user's Markdown notes in the running Ledrix app. Start with list_vaults to get a "
    "vault id, then list_notes for the note paths; read a note before changing it. Writes fail with "
    "403 while writing is disabled in Ledrix, and update_note, append_to_note and edit_active_note "
    "fail with 409 while the note has unsaved edits in the editor unless force is true.";

std::string result_line(const json::value& id, json::value result) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_line(const json::value& id, int code, std::string_view message, json::value data = nullptr) {
  json::object error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

// A request id as JSON-RPC and MCP allow it: a string or an integer.
bool valid_id(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

json::value parse_bounded(std::string_view text, json::error_code& ec) {
  json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH;
  return json::parse(text, ec, {}, options);
}

// Whether every number in `v` is finite. A number beyond a double's range
// parses as infinity, which has no JSON form: written out, it would make the
// whole reply line invalid.
bool all_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const json::value& e : v.get_array()) {
        if (!all_finite(e)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : v.get_object()) {
        if (!all_finite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

json::object text_content(std::string text) { return json::object{{"type", "text"}, {"text", std::move(text)}}; }

json::object tool_error(std::string message) {
  return json::object{{"content", json::array{text_content(std::move(message))}}, {"isError", true}};
}

// "{status} — {body}", as the ledrix command reports a refusal.
std::string status_line(const loopback_http::Reply& reply) {
  const std::string body = text::decode_utf8_lossy(reply.body);
  std::string line = std::to_string(reply.status);
  line += " \u2014 ";
  line += text::trim_white_space(body);
  return line;
}

bool success(const loopback_http::Reply& reply) { return reply.status >= 200 && reply.status <= 299; }

constexpr std::string_view CUT_OFF_MESSAGE = "the reply from Ledrix was cut off before its end";

class Dispatch {
 public:
  Dispatch(App& app, const ServerOptions& options, const json::value& id, const json::object& params)
      : app_(app), options_(options), id_(id), params_(params) {}

  std::string run(std::string_view method) {
    if (method == "initialize") return initialize();
    if (method == "ping") return result_line(id_, json::object{});
    if (method == "tools/list") return list_tools();
    if (method == "tools/call") return call_tool();
    if (method == "resources/templates/list") return list_templates();
    if (method == "resources/list") return result_line(id_, json::object{{"resources", json::array{}}});
    if (method == "resources/read") return read_resource();
    return error_line(id_, METHOD_NOT_FOUND, "Method not found");
  }

 private:
  std::string initialize() {
    std::string_view version = NEWEST_PROTOCOL_VERSION;
    if (const json::value* asked = params_.if_contains("protocolVersion"); asked && asked->is_string()) {
      if (asked->get_string() == OLDER_PROTOCOL_VERSION) version = OLDER_PROTOCOL_VERSION;
    }
    json::object capabilities{{"tools", json::object{{"listChanged", false}}},
                              {"resources", json::object{{"listChanged", false}}}};
    json::object info{{"name", SERVER_NAME}, {"title", "Ledrix"}, {"version", ledrix::build::VERSION}};
    return result_line(id_, json::object{{"protocolVersion", version},
                                         {"capabilities", std::move(capabilities)},
                                         {"serverInfo", std::move(info)},
                                         {"instructions", INSTRUCTIONS}});
  }

  std::string list_tools() {
    json::array tools;
    for (const ToolSpec& tool : tool_table()) {
      if (options_.read_only && tool.is_write()) continue;
      tools.push_back(tool_listing(tool));
    }
    return result_line(id_, json::object{{"tools", std::move(tools)}});
  }

  std::string call_tool() {
    const json::value* name = params_.if_contains("name");
    if (!name || !name->is_string()) return error_line(id_, INVALID_PARAMS, "tools/call needs the tool's name");
    const ToolSpec* tool = find_tool(name->get_string());
    if (!tool) return error_line(id_, INVALID_PARAMS, "unknown tool " + quote_name(name->get_string()));
    if (tool->is_write() && options_.read_only) {
      return result_line(
          id_, tool_error(std::string(tool->name) + " is not available: ledrix-mcp was started with --read-only"));
    }

    static const json::object no_arguments;
    const json::object* arguments = &no_arguments;
    if (const json::value* given = params_.if_contains("arguments"); given && !given->is_null()) {
      if (!given->is_object()) return result_line(id_, tool_error("arguments must be an object"));
      arguments = &given->get_object();
    }
    auto planned = plan_call(*tool, *arguments);
    if (planned.failed()) return result_line(id_, tool_error(planned.error().message));
    PlannedCall& call = planned.value();

    AppResult answer = app_.send(call.plan, std::move(call.content));
    if (auto* u = std::get_if<Unreachable>(&answer)) return result_line(id_, tool_error(std::move(u->message)));
    loopback_http::Reply& reply = std::get<loopback_http::Reply>(answer);
    if (!success(reply)) return result_line(id_, tool_error(status_line(reply)));
    if (!reply.body_complete) return result_line(id_, tool_error(std::string(CUT_OFF_MESSAGE)));

    std::string body = text::decode_utf8_lossy(std::move(reply.body));
    json::error_code ec;
    json::value parsed = parse_bounded(body, ec);
    json::object result{{"content", json::array{text_content(std::move(body))}}};
    // The structured form only where it can be written as it was read; the
    // text keeps the reply's own bytes either way.
    if (!ec && !all_finite(parsed)) ec = json::make_error_code(json::error::exponent_overflow);
    if (!ec && parsed.is_object()) {
      result["structuredContent"] = std::move(parsed);
    } else if (!ec && parsed.is_array()) {
      result["structuredContent"] = json::object{{tool->array_member, std::move(parsed)}};
    }
    return result_line(id_, std::move(result));
  }

  std::string list_templates() {
    json::object note{{"uriTemplate", "ledrix://note/{vault}/{path}"},
                      {"name", "note"},
                      {"title", "Ledrix note"},
                      {"description",
                       "The Markdown text of a note: vault is a vault id from list_vaults and path the "
                       "note's path in that vault, each percent-encoded (a \"/\" in path as %2F or as is)."},
                      {"mimeType", "text/markdown"}};
    return result_line(id_, json::object{{"resourceTemplates", json::array{std::move(note)}}});
  }

  std::string read_resource() {
    const json::value* uri_value = params_.if_contains("uri");
    if (!uri_value || !uri_value->is_string()) return error_line(id_, INVALID_PARAMS, "resources/read needs a uri");
    const std::string_view uri = uri_value->get_string();
    auto note = decode_note_uri(uri);
    if (note.failed()) return error_line(id_, INVALID_PARAMS, note.error().message);
    auto& [vault, path] = note.value();

    const cli_client::RequestPlan plan = cli_client::GetPlan{"/v1/read", {{"vault", vault}, {"path", path}}};
    AppResult answer = app_.send(plan, {});
    if (auto* u = std::get_if<Unreachable>(&answer)) return error_line(id_, INTERNAL_ERROR, u->message);
    const loopback_http::Reply& reply = std::get<loopback_http::Reply>(answer);
    const json::object data{{"uri", uri}};
    if (reply.status == 404) return error_line(id_, RESOURCE_NOT_FOUND, status_line(reply), data);
    if (!success(reply)) return error_line(id_, INTERNAL_ERROR, status_line(reply), data);
    if (!reply.body_complete) return error_line(id_, INTERNAL_ERROR, CUT_OFF_MESSAGE, data);

    json::error_code ec;
    json::value parsed = parse_bounded(reply.body, ec);
    const json::value* content = (!ec && parsed.is_object()) ? parsed.get_object().if_contains("content") : nullptr;
    if (!content || !content->is_string()) {
      return error_line(id_, INTERNAL_ERROR, "Ledrix answered the read without the note's content", data);
    }
    json::object item{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", *content}};
    return result_line(id_, json::object{{"contents", json::array{std::move(item)}}});
  }

  // ledrix://note/{vault}/{path}: the vault up to the first "/", the rest
  // the path; each percent-decoded.
  static Result<std::pair<std::string, std::string>> decode_note_uri(std::string_view uri) {
    const std::string not_a_note = "not a note URI: expected ledrix://note/{vault}/{path}";
    if (!uri.starts_with(NOTE_URI_PREFIX)) return Error{not_a_note};
    uri.remove_prefix(NOTE_URI_PREFIX.size());
    const auto slash = uri.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == uri.size()) return Error{not_a_note};
    std::pair<std::string, std::string> parts;
    for (auto [encoded, out] :
         {std::pair{uri.substr(0, slash), &parts.first}, std::pair{uri.substr(slash + 1), &parts.second}}) {
      auto pct = boost::urls::make_pct_string_view(encoded);
      if (!pct) return Error{"the note URI has a malformed percent-encoding"};
      pct->decode({}, boost::urls::string_token::assign_to(*out));
      if (!text::is_valid_utf8(*out)) return Error{"the note URI does not decode to UTF-8 text"};
    }
    return parts;
  }

  App& app_;
  const ServerOptions& options_;
  const json::value& id_;
  const json::object& params_;
};

std::optional<std::string> handle_value(App& app, const ServerOptions& options, const json::value& message) {
  static const json::value null_id;
  if (message.is_array()) return error_line(null_id, INVALID_REQUEST, "Invalid Request: batches are not supported");
  if (!message.is_object()) return error_line(null_id, INVALID_REQUEST, "Invalid Request: a message is an object");
  const json::object& object = message.get_object();

  const json::value* id = object.if_contains("id");
  const json::value& reply_id = id && valid_id(*id) ? *id : null_id;
  const json::value* version = object.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  const json::value* method = object.if_contains("method");
  if (!method) {
    // A response from the client: this server sends no requests, so there
    // is nothing to match it with.
    if (id && (object.contains("result") || object.contains("error"))) return std::nullopt;
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: no \"method\"");
  }
  if (!method->is_string()) {
    return error_line(reply_id, INVALID_REQUEST, "Invalid Request: \"method\" must be a string");
  }
  if (id && !valid_id(*id)) {
    return error_line(null_id, INVALID_REQUEST, "Invalid Request: \"id\" must be a string or an integer");
  }

  static const json::object no_params;
  const json::object* params = &no_params;
  if (const json::value* p = object.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) {
      if (!id) return std::nullopt;
      return error_line(reply_id, INVALID_PARAMS, "Invalid params: \"params\" must be an object");
    }
    params = &p->get_object();
  }
  // Notifications (initialized, cancelled, ...) need no answer; requests
  // are answered in order, one at a time, so there is nothing to cancel.
  if (!id) return std::nullopt;
  return Dispatch(app, options, *id, *params).run(method->get_string());
}

}  // namespace

std::optional<std::string> Server::handle_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  try {
    json::error_code ec;
    json::value message = parse_bounded(line, ec);
    if (ec) return error_line(nullptr, PARSE_ERROR, "Parse error: not one JSON value of valid UTF-8 text");
    return handle_value(app_, options_, message);
  } catch (const std::exception&) {
    // Only memory exhaustion gets here; the next message may fare better.
    return error_line(nullptr, INTERNAL_ERROR, "Internal error: out of memory handling this message");
  }
}

std::string Server::oversized_reply(std::size_t limit, const json::value& id) {
  return error_line(valid_id(id) ? id : json::value(nullptr), INVALID_REQUEST,
                    "Invalid Request: the message is longer than the limit of " + std::to_string(limit) + " bytes");
}

}  // namespace ledrix::mcp
