#include "headless/api.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "headless/json_text.hpp"
#include "headless/note_cache.hpp"
#include "headless/outline.hpp"
#include "headless/search.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;

ApiReply ok(std::string body) { return ApiReply{200, std::move(body), {}}; }
ApiReply fail(unsigned status, std::string_view message) { return ApiReply{status, json_text::error_body(message), {}}; }
ApiReply fail(const Failure& f) { return fail(f.status, f.message); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The query of a request target, decoded in the form-urlencoded way.
class Query {
 public:
  explicit Query(urls::url_view url) : url_(url) {}

  // The first value of `key`; nothing when absent.
  std::optional<std::string> get(std::string_view key) const {
    urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (const auto& param : url_.params(opts)) {
      if (param.key == key) return std::string(param.has_value ? param.value : std::string());
    }
    return std::nullopt;
  }

  // A required text parameter: valid UTF-8, present.
  Outcome<std::string> text(std::string_view key) const {
    auto value = get(key);
    if (!value) return Failure{400, "missing query parameter \"" + std::string(key) + "\""};
    if (!text::is_valid_utf8(*value)) return Failure{400, "query parameter \"" + std::string(key) + "\" is not valid UTF-8"};
    return *value;
  }

  // A switch: absent, "false" or "0" is off; "true", "1" or empty is on.
  Outcome<bool> flag(std::string_view key) const {
    auto value = get(key);
    if (!value || *value == "false" || *value == "0") return false;
    if (*value == "true" || *value == "1" || value->empty()) return true;
    return Failure{400, "query parameter \"" + std::string(key) + "\" must be true or false"};
  }

 private:
  urls::url_view url_;
};

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at whatever the contents.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

Api::Api(std::vector<Vault> vaults, EditorState& editor, ApiConfig config)
    : vaults_(std::move(vaults)),
      editor_(editor),
      config_(std::move(config)),
      expected_authorization_("Bearer " + config_.token) {
  // One cache, one budget, for all vaults; a vault that comes with a cache
  // of its own keeps it.
  if (config_.cache_bytes > 0) {
    auto cache = std::make_shared<NoteCache>(config_.cache_bytes);
    for (Vault& v : vaults_) {
      if (!v.cache) v.cache = cache;
    }
  }
}

const Vault* Api::find_vault(std::string_view id) const {
  for (const Vault& v : vaults_) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

std::optional<ApiReply> Api::refuse(std::string_view host, std::string_view authorization) const {
  if (!is_loopback_host(host)) return fail(403, "requests must be addressed to 127.0.0.1 or localhost");
  if (!constant_time_equal(authorization, expected_authorization_)) {
    return fail(401, "missing or wrong bearer token");
  }
  return std::nullopt;
}

bool Api::is_slow(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/v1/notes" || path == "/v1/read" || path == "/v1/outline" || path == "/v1/search" ||
         path == "/v1/write" || path == "/v1/active-note";
}

ApiReply Api::handle(std::string_view method, std::string_view target, std::string_view body,
                     std::stop_token stop) {
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) return fail(400, "malformed request target");
  const urls::url_view url = *parsed;
  const std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  const Query query(url);

  const bool is_get = method == "GET";
  if (path == "/v1/write") {
    if (method != "POST") return ApiReply{405, json_text::error_body("use POST for /v1/write"), "POST"};
    return write(body);
  }
  static constexpr std::string_view READ_ENDPOINTS[] = {
      "/v1/ping", "/v1/info", "/v1/vaults", "/v1/notes", "/v1/read", "/v1/outline",
      "/v1/search", "/v1/active-note", "/v1/tabs", "/v1/selection", "/v1/recent"};
  bool known = false;
  for (std::string_view e : READ_ENDPOINTS) known = known || e == path;
  if (!known) return fail(404, "unknown endpoint");
  if (!is_get) return ApiReply{405, json_text::error_body("use GET for this endpoint"), "GET"};

  if (path == "/v1/ping") return ok("\"pong\"");
  if (path == "/v1/info") {
    std::string out = "{\"version\":";
    json_text::append_string(out, config_.version);
    out += ",\"writeEnabled\":";
    append_bool(out, config_.write_enabled);
    out += ",\"app\":\"ledrix-headless\"}";
    return ok(std::move(out));
  }
  if (path == "/v1/vaults") {
    std::string out = "[";
    for (const Vault& v : vaults_) {
      if (out.size() > 1) out += ',';
      out += "{\"id\":";
      json_text::append_string(out, v.id);
      out += ",\"name\":";
      json_text::append_string(out, v.name);
      out += ",\"path\":";
      json_text::append_string(out, v.path.native());
      out += ",\"mode\":\"folder\"}";
    }
    out += ']';
    return ok(std::move(out));
  }
  if (path == "/v1/tabs") return ok(editor_.tabs_json());
  if (path == "/v1/selection") return ok(editor_.selection_json());
  if (path == "/v1/recent") return ok(editor_.recent_json());
  if (path == "/v1/active-note") return active_note();

  if (path == "/v1/search") {
    auto q = query.text("q");
    if (auto* f = std::get_if<Failure>(&q)) return fail(*f);
    SearchQuery sq;
    sq.text = std::get<std::string>(q);
    for (auto [key, field] : {std::pair{"caseSensitive", &sq.case_sensitive}, std::pair{"wholeWord", &sq.whole_word},
                              std::pair{"regex", &sq.regex}}) {
      auto value = query.flag(key);
      if (auto* f = std::get_if<Failure>(&value)) return fail(*f);
      *field = std::get<bool>(value);
    }
    std::vector<const Vault*> scope;
    if (auto vault = query.get("vault")) {
      const Vault* v = find_vault(*vault);
      if (v == nullptr) return fail(404, "vault not found");
      scope.push_back(v);
    } else {
      for (const Vault& v : vaults_) scope.push_back(&v);
    }
    auto pattern = SearchPattern::compile(sq);
    if (auto* f = std::get_if<Failure>(&pattern)) return fail(*f);
    BufferLookup buffers = [this](const Vault& v, const std::string& p) {
      return editor_.unsaved(NoteRef{v.id, p});
    };
    SearchLimits limits;
    limits.threads = config_.search_threads;
    limits.max_note_bytes = config_.max_note_bytes;
    limits.timeout = config_.search_timeout;
    limits.stop = std::move(stop);
    auto found = search_json(scope, std::get<SearchPattern>(pattern), buffers, limits);
    if (auto* f = std::get_if<Failure>(&found)) return fail(*f);
    return ok(std::move(std::get<std::string>(found)));
  }

  auto vault = query.text("vault");
  if (auto* f = std::get_if<Failure>(&vault)) return fail(*f);
  if (path == "/v1/notes") return notes(std::get<std::string>(vault));
  auto note = query.text("path");
  if (auto* f = std::get_if<Failure>(&note)) return fail(*f);
  return read(std::get<std::string>(vault), std::get<std::string>(note), path == "/v1/outline", stop);
}

ApiReply Api::notes(const std::string& vault_id) {
  const Vault* vault = find_vault(vault_id);
  if (vault == nullptr) return fail(404, "vault not found");
  const std::vector<std::string> notes = list_notes(*vault);
  // Room for every path with its quotes and comma; only escapes grow it.
  std::size_t room = 2;
  for (const std::string& note : notes) room += note.size() + 3;
  std::string out;
  out.reserve(room);
  out += '[';
  for (const std::string& note : notes) {
    if (out.size() > 1) out += ',';
    json_text::append_string(out, note);
  }
  out += ']';
  return ok(std::move(out));
}

Outcome<std::string> Api::note_text(const Vault& vault, const std::string& path, bool& dirty,
                                    const std::stop_token& stop) {
  if (auto problem = note_path_problem(path)) return Failure{400, *problem};
  if (auto buffer = editor_.unsaved(NoteRef{vault.id, path})) {
    dirty = true;
    return std::move(*buffer);
  }
  dirty = false;
  NoteText text;
  if (auto failure = load_note(vault, path, config_.max_note_bytes, text, true, stop)) return *failure;
  return std::move(text).take();
}

ApiReply Api::read(const std::string& vault_id, const std::string& path, bool as_outline,
                   const std::stop_token& stop) {
  const Vault* vault = find_vault(vault_id);
  if (vault == nullptr) return fail(404, "vault not found");
  bool dirty = false;
  auto text = note_text(*vault, path, dirty, stop);
  if (auto* f = std::get_if<Failure>(&text)) return fail(*f);
  const std::string& content = std::get<std::string>(text);
  if (as_outline) {
    auto headings = outline(content, stop);
    if (auto* f = std::get_if<Failure>(&headings)) return fail(*f);
    return ok(outline_json(std::get<std::vector<Heading>>(headings)));
  }
  if (stop.stop_requested()) return fail(503, "the request was cancelled");

  const NoteRef ref{vault->id, path};
  editor_.used(ref);
  const bool live = dirty || editor_.is_open(ref);
  std::string out;
  out.reserve(content.size() + content.size() / 16 + 128);
  out += "{\"vaultId\":";
  json_text::append_string(out, vault->id);
  out += ",\"relativePath\":";
  json_text::append_string(out, path);
  out += ",\"content\":";
  json_text::append_string(out, content);
  out += ",\"live\":";
  append_bool(out, live);
  out += ",\"dirty\":";
  append_bool(out, dirty);
  out += '}';
  return ok(std::move(out));
}

ApiReply Api::active_note() {
  const auto active = editor_.active();
  if (!active) return ok("null");
  std::string out = "{";
  out += "\"vaultId\":";
  json_text::append_string(out, active->vault_id);
  out += ",\"relativePath\":";
  json_text::append_string(out, active->path);
  bool dirty = false;
  const Vault* vault = find_vault(active->vault_id);
  if (vault != nullptr) {
    out += ",\"vaultName\":";
    json_text::append_string(out, vault->name);
  }
  out += ",\"content\":";
  Outcome<std::string> text = Failure{404, "vault not found"};
  if (vault != nullptr) text = note_text(*vault, active->path, dirty);
  if (auto* content = std::get_if<std::string>(&text)) {
    json_text::append_string(out, *content);
  } else {
    out += "null";
  }
  out += ",\"dirty\":";
  append_bool(out, dirty);
  out += '}';
  return ok(std::move(out));
}

ApiReply Api::write(std::string_view body) {
  if (!config_.write_enabled) return fail(403, "writing is disabled (start ledrix-headless with --write)");

  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec || !doc.is_object()) return fail(400, "the body must be a JSON object");
  const json::object& obj = doc.get_object();
  auto member_string = [&](std::string_view key) -> const json::string* {
    const json::value* v = obj.if_contains(key);
    return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
  };
  const json::string* op = member_string("op");
  if (op == nullptr) return fail(400, "\"op\" must be a string");
  const json::string* content = member_string("content");
  if (content == nullptr) return fail(400, "\"content\" must be a string");
  bool force = false;
  if (const json::value* f = obj.if_contains("force"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return fail(400, "\"force\" must be true or false");
    force = f->get_bool();
  }
  const std::string_view text(content->data(), content->size());

  NoteRef ref;
  const bool edit_active = *op == "edit-active";
  if (edit_active) {
    auto active = editor_.active();
    if (!active) return fail(400, "no note is open in the editor");
    ref = *active;
  } else if (*op == "create" || *op == "update" || *op == "append") {
    const json::string* vault = member_string("vault");
    const json::string* path = member_string("path");
    if (vault == nullptr || path == nullptr) return fail(400, "\"vault\" and \"path\" must be strings");
    ref = NoteRef{std::string(vault->data(), vault->size()), std::string(path->data(), path->size())};
  } else {
    return fail(400, "unknown op \"" + std::string(op->data(), op->size()) + "\"");
  }
  const Vault* vault = find_vault(ref.vault_id);
  if (vault == nullptr) return fail(404, "vault not found");

  const std::uint64_t limit = config_.max_note_bytes;
  if (text.size() > limit) {
    return fail(413, "the content is larger than the note limit of " + std::to_string(limit) + " bytes");
  }
  if (*op == "create") {
    auto target = prepare_new_note(*vault, ref.path);
    if (auto* f = std::get_if<Failure>(&target)) return fail(*f);
    WriteTarget& t = std::get<WriteTarget>(target);
    {
      const std::lock_guard lock(locks_.for_note(vault->id, t.real_path));
      auto done = create_note(t, text);
      if (auto* f = std::get_if<Failure>(&done)) {
        remove_new_folders(t);
        return fail(*f);
      }
      editor_.saved(ref);
    }
    editor_.used(ref);
    return ok("{\"ok\":true}");
  }

  auto target = locate_note(*vault, ref.path);
  if (auto* f = std::get_if<Failure>(&target)) return fail(*f);
  const WriteTarget& t = std::get<WriteTarget>(target);
  {
    const std::lock_guard lock(locks_.for_note(vault->id, t.real_path));
    if (!force && editor_.unsaved(ref)) {
      return fail(409, "the note has unsaved changes in the editor (use force to overwrite them)");
    }
    Outcome<bool> done = true;
    if (*op == "append") {
      auto current = read_target(t, limit);
      if (auto* f = std::get_if<Failure>(&current)) return fail(*f);
      std::string& joined = std::get<std::string>(current);
      // Appended text starts on a line of its own.
      const bool new_line = !joined.empty() && joined.back() != '\n' && !text.empty();
      if (joined.size() + (new_line ? 1 : 0) + text.size() > limit) {
        return fail(413, "the note would grow beyond the limit of " + std::to_string(limit) + " bytes");
      }
      if (new_line) joined += '\n';
      joined += text;
      done = replace_note(t, joined);
    } else {
      done = replace_note(t, text);
    }
    if (auto* f = std::get_if<Failure>(&done)) return fail(*f);
    editor_.saved(ref);
  }
  editor_.used(ref);
  return ok("{\"ok\":true}");
}

}  // namespace ledrix::headless
