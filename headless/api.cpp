#include "headless/api.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "headless/lines.hpp"
#include "headless/note_cache.hpp"
#include "headless/note_edit.hpp"
#include "headless/note_read.hpp"
#include "headless/outline.hpp"
#include "headless/search.hpp"
#include "headless/status.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;

ApiReply ok(std::string body) { return ApiReply{200, std::move(body), {}}; }
ApiReply fail(unsigned status, std::string_view message) {
  return ApiReply{status, json_text::error_body(message), {}};
}
ApiReply fail(ErrorCode code, std::string_view message) { return fail(http_status(code), message); }
ApiReply fail(const Error& e) { return fail(e.code, e.message); }

constexpr std::string_view BUDGET_SPENT = "the server's memory budget is spent; try again later";

// A streamed reply's pieces are about this large: a text is escaped this
// many bytes at a time (at most six times as many once escaped), and paths
// are gathered until a piece holds this many.
constexpr std::size_t PIECE_TEXT = std::size_t{64} << 10;
constexpr std::size_t PIECE_ROOM = 6 * PIECE_TEXT + 64;

ApiReply streamed(std::shared_ptr<ReplyPieces> pieces) {
  ApiReply reply;
  reply.pieces = std::move(pieces);
  return reply;
}

// `head`, a text as a JSON string, then `tail`; the text is escaped a piece
// at a time. It is valid UTF-8, so its bytes are escaped as they are, just
// as json_text::append_string writes them.
class TextPieces final : public ReplyPieces {
 public:
  // `owned` is the text's storage when it is the reply's own, `note` when
  // it is a note's; `charge` holds the budget of both and of the pieces.
  TextPieces(std::string head, std::optional<std::string> owned, NoteText note, std::string tail, MemoryCharge charge)
      : head_(std::move(head)),
        owned_(std::move(owned)),
        note_(std::move(note)),
        text_(owned_ ? std::string_view(*owned_) : note_.bytes()),
        tail_(std::move(tail)),
        charge_(std::move(charge)),
        size_(head_.size() + json_text::escaped_size(text_) + tail_.size()) {
    piece_.reserve(std::max(PIECE_ROOM, head_.size() + tail_.size() + 8));
  }

  std::uint64_t size() const override { return size_; }

  std::string_view next() override {
    if (done_) return {};
    piece_.clear();
    const bool first = at_ == 0;
    if (first) piece_ += head_;
    const std::size_t mark = piece_.size();
    const std::string_view slice = text_.substr(at_, PIECE_TEXT);
    at_ += slice.size();
    // The slice as a JSON string: its opening quote is the text's only in
    // the first piece, its closing quote only in the last.
    json_text::append_string_as_is(piece_, slice);
    std::string_view piece = piece_;
    if (at_ == text_.size()) {
      piece_ += tail_;
      piece = piece_;
      done_ = true;
    } else {
      piece.remove_suffix(1);
    }
    if (!first) piece.remove_prefix(mark + 1);
    return piece;
  }

 private:
  std::string head_;
  std::optional<std::string> owned_;
  NoteText note_;
  std::string_view text_;
  std::string tail_;
  MemoryCharge charge_;
  std::uint64_t size_;
  std::string piece_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// `head`, the JSON array of the paths from `begin` to `end`, then `tail`;
// paths are gathered into pieces of about PIECE_TEXT bytes.
class PathPieces final : public ReplyPieces {
 public:
  PathPieces(std::string head, std::vector<std::string> paths, std::size_t begin, std::size_t end, std::string tail,
             MemoryCharge charge)
      : head_(std::move(head)),
        paths_(std::move(paths)),
        at_(begin),
        end_(end),
        tail_(std::move(tail)),
        charge_(std::move(charge)) {
    size_ = head_.size() + 2 + tail_.size() + (end_ > begin ? end_ - begin - 1 : 0);
    std::string scratch;
    for (std::size_t i = begin; i < end_; ++i) {
      if (text::is_valid_utf8(paths_[i])) {
        size_ += json_text::escaped_size(paths_[i]);
      } else {
        scratch.clear();
        json_text::append_string(scratch, paths_[i]);
        size_ += scratch.size();
      }
    }
    first_ = begin;
    piece_.reserve(PIECE_ROOM);
  }

  std::uint64_t size() const override { return size_; }

  std::string_view next() override {
    if (done_) return {};
    piece_.clear();
    if (!started_) {
      piece_ += head_;
      piece_ += '[';
      started_ = true;
    }
    for (; at_ < end_ && piece_.size() < PIECE_TEXT; ++at_) {
      if (at_ != first_) piece_ += ',';
      json_text::append_string(piece_, paths_[at_]);
    }
    if (at_ == end_) {
      piece_ += ']';
      piece_ += tail_;
      done_ = true;
    }
    return piece_;
  }

 private:
  std::string head_;
  std::vector<std::string> paths_;
  std::size_t first_ = 0;
  std::size_t at_;
  std::size_t end_;
  std::string tail_;
  MemoryCharge charge_;
  std::uint64_t size_ = 0;
  std::string piece_;
  bool started_ = false;
  bool done_ = false;
};

// A search's array, its blocks handed over as they are.
class ArrayPieces final : public ReplyPieces {
 public:
  explicit ArrayPieces(ArrayReply reply) : reply_(std::move(reply)) {}
  std::uint64_t size() const override { return reply_.size(); }
  std::string_view next() override { return reply_.next(); }

 private:
  ArrayReply reply_;
};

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
  Result<std::string> text(std::string_view key) const {
    auto value = get(key);
    if (!value) return Error{ErrorCode::bad_request, "missing query parameter \"" + std::string(key) + "\""};
    if (!text::is_valid_utf8(*value))
      return Error{ErrorCode::bad_request, "query parameter \"" + std::string(key) + "\" is not valid UTF-8"};
    return *value;
  }

  // A whole number from `least` to `most`, named so in the message of a bad
  // one (`range`, as "from 1 to 10000"); nothing when absent.
  Result<std::optional<std::uint64_t>> number(std::string_view key, std::uint64_t least, std::uint64_t most,
                                              std::string_view range) const {
    auto value = get(key);
    if (!value) return std::optional<std::uint64_t>();
    std::uint64_t n = 0;
    const char* end = value->data() + value->size();
    const auto [stop, ec] = std::from_chars(value->data(), end, n);
    if (ec != std::errc() || stop != end || value->empty() || n < least || n > most) {
      return Error{ErrorCode::bad_request,
                   "query parameter \"" + std::string(key) + "\" must be a whole number " + std::string(range)};
    }
    return std::optional<std::uint64_t>(n);
  }

  // A switch: absent, "false" or "0" is off; "true", "1" or empty is on.
  Result<bool> flag(std::string_view key) const {
    auto value = get(key);
    if (!value || *value == "false" || *value == "0") return false;
    if (*value == "true" || *value == "1" || value->empty()) return true;
    return Error{ErrorCode::bad_request, "query parameter \"" + std::string(key) + "\" must be true or false"};
  }

 private:
  urls::url_view url_;
};

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// ,"live":L,"dirty":D,"revision":R} closing a reply about a note's text.
void close_note_reply(std::string& out, bool live, bool dirty, std::string_view text) {
  out += ",\"live\":";
  append_bool(out, live);
  out += ",\"dirty\":";
  append_bool(out, dirty);
  out += ",\"revision\":";
  json_text::append_string(out, revision(text));
  out += '}';
}

// The most a page of a listing holds.
constexpr std::uint64_t MOST_PER_PAGE = 10000;
// The most lines of context a search hit carries on each side.
constexpr std::uint64_t MOST_CONTEXT_LINES = 20;
constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

// A page of a listing: `offset` items skipped, at most `limit` given.
struct Page {
  bool asked = false;  // a limit or an offset was given: the reply is a page object
  std::uint64_t offset = 0;
  std::uint64_t limit = NO_END;
};

Result<Page> page_of(const Query& query) {
  auto limit = query.number("limit", 1, MOST_PER_PAGE, "from 1 to 10000");
  if (limit.failed()) return limit.error();
  auto offset = query.number("offset", 0, NO_END, "from 0");
  if (offset.failed()) return offset.error();
  Page page;
  page.asked = limit.value() || offset.value();
  if (limit.value()) page.limit = *limit.value();
  if (offset.value()) page.offset = *offset.value();
  return page;
}

// ,"next":K of a page that ends at `next`, null when nothing is left.
void append_next(std::string& out, std::optional<std::uint64_t> next) {
  out += ",\"next\":";
  out += next ? std::to_string(*next) : std::string("null");
}

// The headings of a note's text that section and patch look names up in.
Result<std::vector<Heading>> section_headings(const std::string& text, const std::stop_token& stop) {
  return outline(text, stop);
}

// The failure of a body member `key` that is not what it must be.
Error bad_member(std::string_view key, std::string_view must_be) {
  std::string message = "\"";
  message += key;
  message += "\" must be ";
  message += must_be;
  return Error{ErrorCode::bad_request, std::move(message)};
}

// The members of a JSON request body.
class Body {
 public:
  static Result<Body> parse(std::string_view body) {
    json::error_code ec;
    json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
    if (ec || !doc.is_object()) return Error{ErrorCode::bad_request, "the body must be a JSON object"};
    return Body(std::move(doc));
  }

  // A string member; nothing when absent or null.
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json::value* v = object().if_contains(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return bad_member(key, "a string");
    return std::optional<std::string>(std::string(v->get_string().data(), v->get_string().size()));
  }

  Result<std::string> text(std::string_view key) const {
    auto value = optional_text(key);
    if (value.failed()) return value.error();
    if (!value.value()) return bad_member(key, "a string");
    return std::move(*value.value());
  }

  // A boolean member: false when absent or null.
  Result<bool> flag(std::string_view key) const {
    const json::value* v = object().if_contains(key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_bool()) return bad_member(key, "true or false");
    return v->get_bool();
  }

 private:
  explicit Body(json::value doc) : doc_(std::move(doc)) {}
  const json::object& object() const { return doc_.get_object(); }
  json::value doc_;
};

// The refusal of every request that writes when the server does not.
Error writing_disabled() {
  return Error{ErrorCode::forbidden, "writing is disabled (start ledrix-headless with --write)"};
}

constexpr std::string_view UNSAVED_CHANGES =
    "the note has unsaved changes in the editor (pass --force, or force: true through MCP, to overwrite them)";

}  // namespace

struct Api::Request {
  const Query& query;
  std::string_view body;
  const std::stop_token& stop;
  MemoryBudget& memory;  // what a streamed reply holds is charged to it
};

void ApiReply::join() {
  if (!pieces) return;
  body.clear();
  body.reserve(static_cast<std::size_t>(pieces->size()));
  for (std::string_view piece = pieces->next(); !piece.empty(); piece = pieces->next()) body += piece;
  pieces.reset();
}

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
  served_.reserve(vaults_.size());
  for (const Vault& v : vaults_) served_.push_back(std::make_unique<ServedVault>(v));
}

Result<std::shared_ptr<const Vault>> Api::find_vault(std::string_view id) const {
  for (const auto& served : served_) {
    if (served->opened().id == id) return served->current();
  }
  return Error{ErrorCode::not_found, "vault not found"};
}

std::optional<ApiReply> Api::refuse(std::string_view host, std::string_view authorization) const {
  if (!is_loopback_host(host))
    return fail(ErrorCode::forbidden, "requests must be addressed to 127.0.0.1 or localhost");
  if (!constant_time_equal(authorization, expected_authorization_)) {
    return fail(401, "missing or wrong bearer token");
  }
  return std::nullopt;
}

// Every endpoint: its path, the one method it answers (any other is
// refused), the pool it runs on (away from the thread that serves
// connections when it reads files or searches) and its handler.
const Api::Route* Api::find_route(std::string_view path) {
  using enum Pool;
  static constexpr Route ROUTES[] = {
      {"/v1/ping", "GET", here, &Api::ping},
      {"/v1/info", "GET", here, &Api::info},
      {"/v1/vaults", "GET", here, &Api::list_vaults},
      {"/v1/notes", "GET", files, &Api::notes},
      {"/v1/read", "GET", files, &Api::read},
      {"/v1/outline", "GET", files, &Api::outline},
      {"/v1/search", "GET", searches, &Api::search},
      {"/v1/active-note", "GET", files, &Api::active_note},
      {"/v1/tabs", "GET", here, &Api::tabs},
      {"/v1/selection", "GET", here, &Api::selection},
      {"/v1/recent", "GET", here, &Api::recent},
      {"/v1/write", "POST", files, &Api::write},
      {"/v1/links", "GET", files, &Api::links},
      {"/v1/backlinks", "GET", searches, &Api::backlinks},
      {"/v1/tags", "GET", searches, &Api::tags},
      {"/v1/tagged", "GET", searches, &Api::tagged},
      {"/v1/properties", "GET", files, &Api::properties},
      {"/v1/move", "POST", searches, &Api::move},
      {"/v1/delete", "POST", files, &Api::trash},
      {"/v1/paths", "GET", files, &Api::paths},
      {"/v1/section", "GET", files, &Api::section},
      {"/v1/lines", "GET", files, &Api::lines},
      {"/v1/replace", "POST", files, &Api::replace},
      {"/v1/patch", "POST", files, &Api::patch},
  };
  for (const Route& route : ROUTES) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

Api::Pool Api::pool_of(std::string_view target) {
  const Route* route = find_route(target.substr(0, target.find('?')));
  return route == nullptr ? Pool::here : route->pool;
}

ApiReply Api::handle(std::string_view method, std::string_view target, std::string_view body, std::stop_token stop) {
  MemoryBudget unbounded;
  ApiReply reply = serve(method, target, body, std::move(stop), unbounded);
  reply.join();
  return reply;
}

ApiReply Api::serve(std::string_view method, std::string_view target, std::string_view body, std::stop_token stop,
                    MemoryBudget& memory) {
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) return fail(ErrorCode::bad_request, "malformed request target");
  const urls::url_view url = *parsed;
  const std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  const Route* route = find_route(path);
  if (route == nullptr) return fail(ErrorCode::not_found, "unknown endpoint");
  if (method != route->method) {
    // GET is the rule; the one other method names its endpoint.
    const std::string message = route->method == "GET"
                                    ? std::string("use GET for this endpoint")
                                    : "use " + std::string(route->method) + " for " + std::string(path);
    return ApiReply{405, json_text::error_body(message), std::string(route->method)};
  }
  const Query query(url);
  return (this->*route->handler)(Request{query, body, stop, memory});
}

ApiReply Api::ping(const Request&) { return ok("\"pong\""); }

ApiReply Api::info(const Request&) {
  std::string out = "{\"version\":";
  json_text::append_string(out, config_.version);
  out += ",\"writeEnabled\":";
  append_bool(out, config_.write_enabled);
  out += ",\"app\":\"ledrix-headless\"}";
  return ok(std::move(out));
}

ApiReply Api::list_vaults(const Request&) {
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

ApiReply Api::tabs(const Request&) { return ok(editor_.tabs_json()); }
ApiReply Api::selection(const Request&) { return ok(editor_.selection_json()); }
ApiReply Api::recent(const Request&) { return ok(editor_.recent_json()); }

namespace {

// A search's page as the reply shows it when a limit or an offset was
// asked: the page object with the offset of the next page, null when no hit
// follows.
std::string shape_search(SearchAnswer&& answer, const Page& page) {
  const std::string notes = std::move(answer.notes).text();
  std::string out;
  out.reserve(notes.size() + 48);
  out += "{\"results\":";
  out += notes;
  append_next(out, answer.more ? std::optional<std::uint64_t>(page.offset + page.limit) : std::nullopt);
  out += '}';
  return out;
}

}  // namespace

ApiReply Api::search(const Request& request) {
  const Query& query = request.query;
  auto q = query.text("q");
  if (q.failed()) return fail(q.error());
  SearchQuery sq;
  sq.text = std::move(q.value());
  for (auto [key, field] : {std::pair{"caseSensitive", &sq.case_sensitive}, std::pair{"wholeWord", &sq.whole_word},
                            std::pair{"regex", &sq.regex}}) {
    auto value = query.flag(key);
    if (value.failed()) return fail(value.error());
    *field = value.value();
  }
  // The vaults searched are held until the search is done.
  std::vector<std::shared_ptr<const Vault>> held;
  if (auto id = query.get("vault")) {
    auto vault = find_vault(*id);
    if (vault.failed()) return fail(vault.error());
    held.push_back(std::move(vault.value()));
  } else {
    for (const auto& served : served_) {
      auto vault = served->current();
      if (vault.failed()) return fail(vault.error());
      held.push_back(std::move(vault.value()));
    }
  }
  std::vector<const Vault*> scope;
  scope.reserve(held.size());
  for (const auto& vault : held) scope.push_back(vault.get());
  auto pattern = SearchPattern::compile(sq);
  if (pattern.failed()) return fail(pattern.error());
  BufferLookup buffers = [this](const Vault& v, const std::string& p) { return editor_.unsaved(NoteRef{v.id, p}); };
  SearchLimits limits;
  limits.threads = config_.search_threads;
  limits.max_note_bytes = config_.max_note_bytes;
  limits.timeout = config_.search_timeout;
  limits.stop = request.stop;
  limits.memory = &request.memory;
  auto page = page_of(query);
  if (page.failed()) return fail(page.error());
  auto context = query.number("context", 0, MOST_CONTEXT_LINES, "from 0 to 20");
  if (context.failed()) return fail(context.error());
  SearchPage wanted;
  wanted.offset = page.value().offset;
  wanted.limit = page.value().limit;
  wanted.context = context.value().value_or(0);
  auto found = search_page(scope, pattern.value(), buffers, limits, wanted);
  if (found.failed()) return fail(found.error());
  if (!page.value().asked) return streamed(std::make_shared<ArrayPieces>(std::move(found.value().notes)));
  return ok(shape_search(std::move(found.value()), page.value()));
}

// /v1/notes: the vault's notes in path order, those that begin with
// `prefix` when it is given; a page object with a limit or an offset.
ApiReply Api::notes(const Request& request) {
  auto vault_id = request.query.text("vault");
  if (vault_id.failed()) return fail(vault_id.error());
  std::string prefix;
  if (request.query.get("prefix")) {
    auto given = request.query.text("prefix");
    if (given.failed()) return fail(given.error());
    prefix = std::move(given.value());
  }
  auto page = page_of(request.query);
  if (page.failed()) return fail(page.error());
  auto vault = find_vault(vault_id.value());
  if (vault.failed()) return fail(vault.error());
  std::vector<std::string> notes = list_notes(*vault.value());
  // The notes with the prefix stand in one run of the sorted listing.
  const auto first = std::lower_bound(notes.begin(), notes.end(), prefix);
  auto last = first;
  if (prefix.empty()) {
    last = notes.end();
  } else {
    while (last != notes.end() && last->starts_with(prefix)) ++last;
  }
  const auto matching = static_cast<std::uint64_t>(last - first);
  const std::uint64_t begin = std::min(page.value().offset, matching);
  const std::uint64_t end = std::min(matching, begin + std::min(page.value().limit, matching - begin));
  std::string head = page.value().asked ? "{\"notes\":" : "";
  std::string tail;
  if (page.value().asked) {
    append_next(tail, end < matching ? std::optional<std::uint64_t>(end) : std::nullopt);
    tail += '}';
  }
  // The listing stays while the reply is sent, beside a piece.
  std::uint64_t held = PIECE_ROOM + notes.capacity() * sizeof(std::string);
  for (const std::string& note : notes) held += note.capacity() + 1;
  MemoryCharge charge;
  if (!charge.add(request.memory, held)) return fail(ErrorCode::unavailable, BUDGET_SPENT);
  const auto from = static_cast<std::size_t>(first - notes.begin()) + static_cast<std::size_t>(begin);
  const std::size_t count = static_cast<std::size_t>(end - begin);
  return streamed(std::make_shared<PathPieces>(std::move(head), std::move(notes), from, from + count, std::move(tail),
                                               std::move(charge)));
}

namespace {

// The value of `limit`: absent is 1000, else a whole number from 1 to 10000.
Result<std::size_t> paths_limit(const std::optional<std::string>& given) {
  constexpr std::size_t DEFAULT = 1000;
  constexpr std::size_t MOST = 10000;
  if (!given) return DEFAULT;
  std::size_t n = 0;
  const char* end = given->data() + given->size();
  const auto [stop, ec] = std::from_chars(given->data(), end, n);
  if (ec != std::errc() || stop != end || given->empty() || n < 1 || n > MOST) {
    return Error{ErrorCode::bad_request, "query parameter \"limit\" must be a whole number from 1 to 10000"};
  }
  return n;
}

}  // namespace

// /v1/paths: the names one level below the folder of `prefix` that begin
// with the rest of it, notes as their paths and folders holding notes as
// their path with a final "/", in bytewise order, at most `limit`. Every
// path that begins with some text stands in one run of the sorted listing,
// and so does everything below one folder, which is stepped over whole.
ApiReply Api::paths(const Request& request) {
  auto vault_id = request.query.text("vault");
  if (vault_id.failed()) return fail(vault_id.error());
  std::string prefix;
  if (request.query.get("prefix")) {
    auto given = request.query.text("prefix");
    if (given.failed()) return fail(given.error());
    prefix = std::move(given.value());
  }
  auto limit = paths_limit(request.query.get("limit"));
  if (limit.failed()) return fail(limit.error());
  auto vault = find_vault(vault_id.value());
  if (vault.failed()) return fail(vault.error());
  const std::vector<std::string> notes = list_notes(*vault.value());
  std::string out = "[";
  std::size_t count = 0;
  auto at = std::lower_bound(notes.begin(), notes.end(), prefix);
  while (at != notes.end() && at->starts_with(prefix) && count < limit.value()) {
    const std::size_t slash = at->find('/', prefix.size());
    if (out.size() > 1) out += ',';
    ++count;
    if (slash == std::string::npos) {
      json_text::append_string(out, *at);
      ++at;
      continue;
    }
    // A folder: its path with the "/", then past every path below it
    // ("0" is the byte after "/").
    std::string folder = at->substr(0, slash + 1);
    json_text::append_string(out, folder);
    folder.back() = '0';
    at = std::lower_bound(at, notes.end(), folder);
  }
  out += ']';
  return ok(std::move(out));
}

Result<std::string> Api::note_text(const Vault& vault, const std::string& path, bool& dirty,
                                   const std::stop_token& stop) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  if (auto buffer = editor_.unsaved(NoteRef{vault.id, path})) {
    dirty = true;
    return std::move(*buffer);
  }
  dirty = false;
  return read_note(vault, path, config_.max_note_bytes, stop);
}

namespace {

Error budget_spent() { return Error{ErrorCode::unavailable, std::string(BUDGET_SPENT)}; }

// Reads the note at `path` of `vault` (see read_note_text), the room of a
// text read from disk charged to `charge` first: it stays charged at the
// text's size, while the cache's copy is the cache's.
Result<NoteText> read_charged(const Vault& vault, const std::string& path, std::uint64_t max_bytes,
                              const std::stop_token& stop, MemoryBudget& memory, MemoryCharge& charge) {
  std::uint64_t reserved = 0;
  const auto reserve = [&](std::uint64_t bytes) -> Result<void> {
    if (!charge.add(memory, bytes)) return budget_spent();
    reserved = bytes;
    return {};
  };
  auto text = read_note_text(vault, path, max_bytes, stop, reserve);
  if (text.failed()) return text;
  // A file that grew while it was read takes the rest.
  const std::uint64_t held = text.value().cached() ? 0 : text.value().bytes().size();
  if (held < reserved) charge.give(reserved - held);
  if (held > reserved && !charge.add(memory, held - reserved)) return budget_spent();
  return text;
}

}  // namespace

Result<Api::NoteInRequest> Api::requested_note(const Request& request) {
  auto vault_id = request.query.text("vault");
  if (vault_id.failed()) return vault_id.error();
  auto path = request.query.text("path");
  if (path.failed()) return path.error();
  auto vault = find_vault(vault_id.value());
  if (vault.failed()) return vault.error();
  NoteInRequest note;
  note.vault = std::move(vault.value());
  note.path = std::move(path.value());
  if (auto problem = note_path_problem(note.path)) return Error{ErrorCode::bad_path, *problem};
  if (auto buffer = editor_.unsaved(NoteRef{note.vault->id, note.path})) {
    if (!note.charge.add(request.memory, buffer->size())) return budget_spent();
    note.buffer = std::move(buffer);
    return note;
  }
  auto text = read_charged(*note.vault, note.path, config_.max_note_bytes, request.stop, request.memory, note.charge);
  if (text.failed()) return text.error();
  note.file = std::move(text.value());
  return note;
}

std::shared_ptr<const Result<std::vector<Heading>>> Api::NoteInRequest::headings(const std::stop_token& stop) const {
  if (buffer) return note_headings(*vault, path, *buffer, stop);
  return note_headings(file, stop);
}

std::shared_ptr<const Result<NoteLinks>> Api::NoteInRequest::links(const std::stop_token& stop) const {
  if (buffer) return note_links(*vault, path, *buffer, stop);
  return parsed_links(file, stop);
}

ApiReply Api::outline(const Request& request) {
  auto note = requested_note(request);
  if (note.failed()) return fail(note.error());
  const auto headings = note.value().headings(request.stop);
  if (headings->failed()) return fail(headings->error());
  return ok(outline_json(headings->value()));
}

// /v1/read: the note as the app shows it, its text escaped a piece at a
// time as the reply is sent, from the cache's copy or a read of the file
// charged to the memory budget.
ApiReply Api::read(const Request& request) {
  auto vault_id = request.query.text("vault");
  if (vault_id.failed()) return fail(vault_id.error());
  auto path = request.query.text("path");
  if (path.failed()) return fail(path.error());
  auto found = find_vault(vault_id.value());
  if (found.failed()) return fail(found.error());
  const Vault& vault = *found.value();
  if (auto problem = note_path_problem(path.value())) return fail(ErrorCode::bad_path, *problem);
  const NoteRef ref{vault.id, std::move(path.value())};
  MemoryCharge charge;
  if (!charge.add(request.memory, PIECE_ROOM)) return fail(ErrorCode::unavailable, BUDGET_SPENT);
  std::optional<std::string> buffer = editor_.unsaved(ref);
  NoteText note;
  if (buffer) {
    if (!charge.add(request.memory, buffer->size())) return fail(ErrorCode::unavailable, BUDGET_SPENT);
  } else {
    auto text = read_charged(vault, ref.path, config_.max_note_bytes, request.stop, request.memory, charge);
    if (text.failed()) return fail(text.error());
    note = std::move(text.value());
  }
  if (request.stop.stop_requested()) return fail(ErrorCode::unavailable, "the request was cancelled");
  const bool dirty = buffer.has_value();
  editor_.used(ref);
  const bool live = dirty || editor_.is_open(ref);
  std::string head = "{\"vaultId\":";
  json_text::append_string(head, vault.id);
  head += ",\"relativePath\":";
  json_text::append_string(head, ref.path);
  head += ",\"content\":";
  std::string tail;
  close_note_reply(tail, live, dirty, buffer ? std::string_view(*buffer) : note.bytes());
  // An unsaved buffer that is not UTF-8 is sent as append_string writes it.
  if (buffer && !text::is_valid_utf8(*buffer)) buffer = text::decode_utf8_lossy(std::move(*buffer));
  return streamed(std::make_shared<TextPieces>(std::move(head), std::move(buffer), std::move(note), std::move(tail),
                                               std::move(charge)));
}

ApiReply Api::active_note(const Request&) {
  const auto active = editor_.active();
  if (!active) return ok("null");
  auto vault = find_vault(active->vault_id);
  // A vault whose folder is gone says so; an unknown one has no content.
  if (vault.failed() && vault.error().code != ErrorCode::not_found) return fail(vault.error());
  std::string out = "{";
  out += "\"vaultId\":";
  json_text::append_string(out, active->vault_id);
  out += ",\"relativePath\":";
  json_text::append_string(out, active->path);
  bool dirty = false;
  if (!vault.failed()) {
    out += ",\"vaultName\":";
    json_text::append_string(out, vault.value()->name);
  }
  out += ",\"content\":";
  Result<std::string> text = Error{ErrorCode::not_found, "vault not found"};
  if (!vault.failed()) text = note_text(*vault.value(), active->path, dirty);
  if (!text.failed()) {
    json_text::append_string(out, text.value());
  } else {
    out += "null";
  }
  out += ",\"dirty\":";
  append_bool(out, dirty);
  out += '}';
  return ok(std::move(out));
}

// The body of a write: {"op", "content", "force"?, and "vault" and "path"
// unless the op is "edit-active"}.
Result<Api::WriteRequest> Api::parse_write(std::string_view body) const {
  json::error_code ec;
  const json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec || !doc.is_object()) return Error{ErrorCode::bad_request, "the body must be a JSON object"};
  const json::object& obj = doc.get_object();
  auto member_string = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string().data(), v->get_string().size());
  };
  WriteRequest w;
  auto op = member_string("op");
  if (!op) return Error{ErrorCode::bad_request, "\"op\" must be a string"};
  w.op = std::move(*op);
  auto content = member_string("content");
  if (!content) return Error{ErrorCode::bad_request, "\"content\" must be a string"};
  w.content = std::move(*content);
  if (const json::value* f = obj.if_contains("force"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return Error{ErrorCode::bad_request, "\"force\" must be true or false"};
    w.force = f->get_bool();
  }
  if (const json::value* r = obj.if_contains("ifRevision"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) return Error{ErrorCode::bad_request, "\"ifRevision\" must be a string"};
    w.if_revision = std::string(r->get_string().data(), r->get_string().size());
  }
  if (w.op == "edit-active") {
    auto active = editor_.active();
    if (!active) return Error{ErrorCode::bad_request, "no note is open in the editor"};
    w.ref = *active;
  } else if (w.op == "create" || w.op == "update" || w.op == "append") {
    auto vault = member_string("vault");
    auto path = member_string("path");
    if (!vault || !path) return Error{ErrorCode::bad_request, "\"vault\" and \"path\" must be strings"};
    w.ref = NoteRef{std::move(*vault), std::move(*path)};
  } else {
    return Error{ErrorCode::bad_request, "unknown op \"" + w.op + "\""};
  }
  return w;
}

ApiReply Api::write(const Request& request) {
  if (!config_.write_enabled) return fail(writing_disabled());
  auto parsed = parse_write(request.body);
  if (parsed.failed()) return fail(parsed.error());
  const WriteRequest& w = parsed.value();
  auto found = find_vault(w.ref.vault_id);
  if (found.failed()) return fail(found.error());
  const Vault* vault = found.value().get();
  const std::uint64_t limit = config_.max_note_bytes;
  if (w.content.size() > limit) {
    return fail(ErrorCode::too_large,
                "the content is larger than the note limit of " + std::to_string(limit) + " bytes");
  }
  auto done = w.op == "create" ? create(*vault, w) : update(*vault, w);
  if (done.failed()) return fail(done.error());
  editor_.used(w.ref);
  std::string out = "{\"ok\":true,\"revision\":";
  json_text::append_string(out, done.value());
  out += '}';
  return ok(std::move(out));
}

// A new note has no revision yet: an ifRevision is met by nothing but the
// note's absence, which create checks anyway.
Result<std::string> Api::create(const Vault& vault, const WriteRequest& w) {
  auto target = prepare_new_note(vault, w.ref.path);
  if (target.failed()) return target.error();
  WriteTarget& t = target.value();
  const std::lock_guard lock(locks_.for_note(vault.id, t.real_path));
  auto done = create_note(t, w.content);
  if (done.failed()) {
    remove_new_folders(t);
    return done.error();
  }
  editor_.saved(w.ref);
  return revision(w.content);
}

Result<std::string> Api::text_to_edit(const NoteRef& ref, const WriteTarget& t, bool force) {
  if (force) {
    if (auto buffer = editor_.unsaved(ref)) return std::move(*buffer);
  }
  return read_target(t, config_.max_note_bytes);
}

// "update" replaces the note, "edit-active" the open one, "append" adds to
// its end; each refuses to overwrite unsaved changes without force.
Result<std::string> Api::update(const Vault& vault, const WriteRequest& w) {
  auto target = locate_note(vault, w.ref.path);
  if (target.failed()) return target.error();
  const WriteTarget& t = target.value();
  const std::lock_guard lock(locks_.for_note(vault.id, t.real_path));
  if (!w.force && editor_.unsaved(w.ref)) return Error{ErrorCode::conflict, std::string(UNSAVED_CHANGES)};
  if (w.if_revision) {
    auto current = text_to_edit(w.ref, t, w.force);
    if (current.failed()) return current.error();
    auto same = expect_revision(current.value(), *w.if_revision);
    if (same.failed()) return same.error();
  }
  Result<void> done;
  std::string written_revision;
  if (w.op == "append") {
    auto current = read_target(t, config_.max_note_bytes);
    if (current.failed()) return current.error();
    std::string& joined = current.value();
    // Appended text starts on a line of its own.
    const bool new_line = !joined.empty() && joined.back() != '\n' && !w.content.empty();
    if (joined.size() + (new_line ? 1 : 0) + w.content.size() > config_.max_note_bytes) {
      return Error{ErrorCode::too_large,
                   "the note would grow beyond the limit of " + std::to_string(config_.max_note_bytes) + " bytes"};
    }
    if (new_line) joined += '\n';
    joined += w.content;
    done = replace_note(t, joined);
    written_revision = revision(joined);
  } else {
    done = replace_note(t, w.content);
    written_revision = revision(w.content);
  }
  if (done.failed()) return done.error();
  editor_.saved(w.ref);
  return written_revision;
}

// /v1/section: the section of one heading of the note as the app shows it.
ApiReply Api::section(const Request& request) {
  auto heading = request.query.text("heading");
  if (heading.failed()) return fail(heading.error());
  auto note = requested_note(request);
  if (note.failed()) return fail(note.error());
  const NoteInRequest& n = note.value();
  const auto headings = n.headings(request.stop);
  if (headings->failed()) return fail(headings->error());
  auto found = find_section(n.text(), headings->value(), heading.value());
  if (found.failed()) return fail(found.error());
  const Section& sec = found.value();
  const NoteRef ref{n.vault->id, n.path};
  editor_.used(ref);
  std::string out;
  out.reserve(sec.content.size() + sec.content.size() / 16 + 128);
  out += "{\"content\":";
  json_text::append_string(out, sec.content);
  out += ",\"line\":" + std::to_string(sec.line) + ",\"endLine\":" + std::to_string(sec.end_line);
  close_note_reply(out, n.dirty() || editor_.is_open(ref), n.dirty(), n.text());
  return ok(std::move(out));
}

// /v1/lines: lines `from` (1 when absent) through `to` (the last when
// absent) of the note as the app shows it.
ApiReply Api::lines(const Request& request) {
  auto from = request.query.number("from", 1, NO_END, "from 1");
  if (from.failed()) return fail(from.error());
  auto to = request.query.number("to", 1, NO_END, "from 1");
  if (to.failed()) return fail(to.error());
  auto note = requested_note(request);
  if (note.failed()) return fail(note.error());
  const NoteInRequest& n = note.value();
  auto range = line_range(n.text(), from.value().value_or(1), to.value().value_or(NO_END));
  if (range.failed()) return fail(range.error());
  const LineRange& r = range.value();
  const NoteRef ref{n.vault->id, n.path};
  editor_.used(ref);
  std::string out;
  out.reserve(r.content.size() + r.content.size() / 16 + 128);
  out += "{\"content\":";
  json_text::append_string(out, r.content);
  out += ",\"from\":" + std::to_string(r.from) + ",\"to\":" + std::to_string(r.to) +
         ",\"totalLines\":" + std::to_string(r.total_lines);
  close_note_reply(out, n.dirty() || editor_.is_open(ref), n.dirty(), n.text());
  return ok(std::move(out));
}

Result<std::string> Api::edit_note(const EditRequest& e, const Change& change, const std::stop_token& stop) {
  auto found = find_vault(e.vault);
  if (found.failed()) return found.error();
  const Vault& vault = *found.value();
  auto target = locate_note(vault, e.path);
  if (target.failed()) return target.error();
  const WriteTarget& t = target.value();
  const NoteRef ref{vault.id, e.path};
  const std::lock_guard lock(locks_.for_note(vault.id, t.real_path));
  // A writer that does not take the lock (the app, another program) may
  // change the note meanwhile: the change is made again on its new text.
  constexpr int ATTEMPTS = 3;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (!e.force && editor_.unsaved(ref)) return Error{ErrorCode::conflict, std::string(UNSAVED_CHANGES)};
    auto text = text_to_edit(ref, t, e.force);
    if (text.failed()) return text.error();
    if (e.if_revision) {
      auto same = expect_revision(text.value(), *e.if_revision);
      if (same.failed()) return same.error();
    }
    auto changed = change(text.value());
    if (changed.failed()) return changed.error();
    if (changed.value().size() > config_.max_note_bytes) {
      return Error{ErrorCode::too_large,
                   "the note would grow beyond the limit of " + std::to_string(config_.max_note_bytes) + " bytes"};
    }
    if (stop.stop_requested()) return Error{ErrorCode::unavailable, "the request was cancelled"};
    auto again = text_to_edit(ref, t, e.force);
    if (again.failed()) return again.error();
    if (again.value() != text.value()) continue;
    auto done = replace_note(t, changed.value());
    if (done.failed()) return done.error();
    editor_.saved(ref);
    editor_.used(ref);
    return revision(changed.value());
  }
  return Error{ErrorCode::conflict, "the note keeps changing while it is edited; nothing was written"};
}

namespace {

// The members every edit's body carries: vault, path, force, ifRevision.
Result<Api::EditRequest> read_edit_members(const Body& body) {
  auto v = body.text("vault");
  if (v.failed()) return v.error();
  auto p = body.text("path");
  if (p.failed()) return p.error();
  auto f = body.flag("force");
  if (f.failed()) return f.error();
  auto r = body.optional_text("ifRevision");
  if (r.failed()) return r.error();
  return Api::EditRequest{std::move(v.value()), std::move(p.value()), f.value(), std::move(r.value())};
}

// The body of an edit and the note it edits, once writing is known to be
// allowed.
struct EditBody {
  Body body;
  Api::EditRequest edit;
};

Result<EditBody> open_edit(bool write_enabled, std::string_view text) {
  if (!write_enabled) return writing_disabled();
  auto body = Body::parse(text);
  if (body.failed()) return body.error();
  auto edit = read_edit_members(body.value());
  if (edit.failed()) return edit.error();
  return EditBody{std::move(body.value()), std::move(edit.value())};
}

}  // namespace

// /v1/replace: exact text replacement, of one occurrence or of all.
ApiReply Api::replace(const Request& request) {
  auto opened = open_edit(config_.write_enabled, request.body);
  if (opened.failed()) return fail(opened.error());
  const Body& body = opened.value().body;
  const EditRequest& e = opened.value().edit;
  auto old_text = body.text("old");
  if (old_text.failed()) return fail(old_text.error());
  auto new_text = body.text("new");
  if (new_text.failed()) return fail(new_text.error());
  auto all = body.flag("all");
  if (all.failed()) return fail(all.error());
  if (old_text.value().empty()) return fail(ErrorCode::bad_request, "\"old\" must not be empty");
  std::size_t replaced = 0;
  const std::size_t max_bytes = config_.max_note_bytes;
  auto done = edit_note(
      e,
      [&](const std::string& text) -> Result<std::string> {
        auto r = replace_exact(text, old_text.value(), new_text.value(), all.value(), max_bytes);
        if (r.failed()) return r.error();
        replaced = r.value().count;
        return std::move(r.value().text);
      },
      request.stop);
  if (done.failed()) return fail(done.error());
  std::string out = "{\"ok\":true,\"replaced\":" + std::to_string(replaced) + ",\"revision\":";
  json_text::append_string(out, done.value());
  out += '}';
  return ok(std::move(out));
}

// /v1/patch: content put at the end of a heading's section, right after its
// heading line, or in place of its body.
ApiReply Api::patch(const Request& request) {
  auto opened = open_edit(config_.write_enabled, request.body);
  if (opened.failed()) return fail(opened.error());
  const Body& body = opened.value().body;
  const EditRequest& e = opened.value().edit;
  auto heading = body.text("heading");
  if (heading.failed()) return fail(heading.error());
  auto content = body.text("content");
  if (content.failed()) return fail(content.error());
  auto position = body.optional_text("position");
  if (position.failed()) return fail(position.error());
  const auto mode = patch_mode(position.value().value_or("append"));
  if (!mode) return fail(ErrorCode::bad_request, "\"position\" must be \"append\", \"prepend\" or \"replace\"");
  const std::size_t max_bytes = config_.max_note_bytes;
  const std::stop_token& stop = request.stop;
  auto done = edit_note(
      e,
      [&](const std::string& text) -> Result<std::string> {
        auto headings = section_headings(text, stop);
        if (headings.failed()) return headings.error();
        auto sec = find_section(text, headings.value(), heading.value());
        if (sec.failed()) return sec.error();
        auto patched = patch_section(text, sec.value(), *mode, content.value(), max_bytes);
        if (patched.failed()) return patched.error();
        return std::move(patched.value().text);
      },
      stop);
  if (done.failed()) return fail(done.error());
  std::string out = "{\"ok\":true,\"revision\":";
  json_text::append_string(out, done.value());
  out += '}';
  return ok(std::move(out));
}

// The vault as a graph: links, backlinks, tags, properties, and the moves
// and deletes that keep it whole.

namespace {

// One thread that stops the work of every request whose time is up, rather
// than a thread for each request: started at the first deadline, and ended
// when the program ends.
class DeadlineClock {
 public:
  using Clock = std::chrono::steady_clock;

  static DeadlineClock& shared() {
    static DeadlineClock clock;
    return clock;
  }

  DeadlineClock() = default;
  DeadlineClock(const DeadlineClock&) = delete;
  DeadlineClock& operator=(const DeadlineClock&) = delete;
  ~DeadlineClock() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // At `when`, sets `*timed_out` and requests `source` to stop, unless the
  // ticket returned is given to disarm first.
  std::uint64_t arm(Clock::time_point when, std::stop_source source, std::atomic<bool>* timed_out) {
    const std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const std::uint64_t ticket = ++tickets_;
    armed_.emplace(std::make_pair(when, ticket), Armed{std::move(source), timed_out});
    // The clock is woken only for a deadline before the time it sleeps
    // until; a later one is found when it wakes.
    if (when < sleeping_until_) changed_.notify_all();
    return ticket;
  }

  // Disarms `ticket` at `when`; once this returns, the deadline no longer
  // touches what it was armed with.
  void disarm(Clock::time_point when, std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    if (armed_.erase(std::make_pair(when, ticket)) > 0) return;
    changed_.wait(lock, [&] { return firing_ != ticket; });
  }

 private:
  struct Armed {
    std::stop_source source;
    std::atomic<bool>* timed_out;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (armed_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      const auto first = armed_.begin();
      // A copy: the entry may be disarmed while the clock waits.
      const Clock::time_point due_at = first->first.first;
      if (Clock::now() < due_at) {
        sleeping_until_ = due_at;
        changed_.wait_until(lock, due_at);
        continue;
      }
      // Stopped outside the lock: the stop's callbacks may arm or disarm.
      firing_ = first->first.second;
      Armed due = std::move(first->second);
      armed_.erase(first);
      lock.unlock();
      due.timed_out->store(true);
      due.source.request_stop();
      lock.lock();
      firing_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Armed> armed_;  // guarded by mutex_
  std::uint64_t tickets_ = 0;                                           // guarded by mutex_
  std::uint64_t firing_ = 0;                                            // the ticket being fired, guarded by mutex_
  // When the clock wakes unless woken before (the earliest time of a
  // deadline, perhaps since disarmed), guarded by mutex_.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// A stop token for work over a whole vault: requested when the request's
// own is, or when `timeout` has passed (a note that md4c is slow on must not
// hold a request beyond the server's limit).
class Deadline {
 public:
  Deadline(const std::stop_token& request, std::chrono::milliseconds timeout)
      : forward_(request, [this] { source_.request_stop(); }),
        when_(DeadlineClock::Clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365))),
        ticket_(DeadlineClock::shared().arm(when_, source_, &timed_out_)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { DeadlineClock::shared().disarm(when_, ticket_); }

  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }
  // The failure of work that was stopped.
  Error failure() const {
    if (timed_out_) return Error{ErrorCode::unavailable, "the request took longer than the server's time limit"};
    return Error{ErrorCode::unavailable, "the request was cancelled"};
  }

 private:
  std::stop_source source_;
  std::atomic<bool> timed_out_{false};
  std::stop_callback<std::function<void()>> forward_;
  DeadlineClock::Clock::time_point when_;
  std::uint64_t ticket_;
};

// Every listed note of `vault` with its parse: `visit(acc, note, text,
// parse)`, the notes split into ranges in path order, walked on `pool`, each
// into an accumulator of its own; the accumulators come back in the order of
// their ranges. Notes that cannot be read or parsed are skipped, as a search
// skips them; unavailable when `deadline` stops the walk.
template <class Acc, class Visit>
Result<std::vector<Acc>> scan_parsed(const Vault& vault, const NoteIndex& index, std::uint64_t max_bytes,
                                     WalkPool& pool, const Deadline& deadline, const Visit& visit) {
  const auto& paths = index.paths();
  const std::size_t n = paths.size();
  const std::size_t parts = pool.parts_for(n);
  std::vector<Acc> accs(parts);
  const std::stop_token stop = deadline.token();
  pool.run(parts, [&](std::size_t part) {
    NoteText text;
    const std::size_t end = n * (part + 1) / parts;
    for (std::size_t i = n * part / parts; i < end; ++i) {
      if (stop.stop_requested()) return;
      if (load_listed_note(vault, paths[i], max_bytes, text, stop).failed()) continue;
      const auto parsed = parsed_links(text, stop);
      if (!parsed->failed()) visit(accs[part], static_cast<std::uint32_t>(i), text, parsed->value());
    }
  });
  if (deadline.stopped()) return deadline.failure();
  return accs;
}

// The text of the 1-based `line` of `text`, for lines asked in ascending
// order through one cursor.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text), has_cr_(text.find('\r') != std::string_view::npos) {}
  std::string_view line(int wanted) {
    while (line_ < wanted && start_ < text_.size()) {
      start_ = break_end(start_) + 1;
      ++line_;
    }
    if (start_ >= text_.size()) return {};
    std::size_t end = start_;
    if (!has_cr_) {
      end = break_end(start_);
    } else {
      while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') ++end;
    }
    return text_.substr(start_, end - start_);
  }

 private:
  // Where the first line break at or after `from` ends (the size when none
  // does): a search for the line feed when the text holds no carriage return.
  std::size_t break_end(std::size_t from) const {
    if (!has_cr_) {
      const std::size_t at = text_.find('\n', from);
      return at == std::string_view::npos ? text_.size() : at;
    }
    std::size_t end = from;
    while (end < text_.size() && !line_break_ends_at(text_, end)) ++end;
    return end;
  }

  std::string_view text_;
  bool has_cr_;
  std::size_t start_ = 0;
  int line_ = 1;
};

// A tag and every tag it is nested under: "a/b/c", "a/b", "a".
void add_with_parents(std::vector<std::string_view>& out, std::string_view tag) {
  for (;;) {
    if (!tag.empty()) out.push_back(tag);
    const std::size_t slash = tag.rfind('/');
    if (slash == std::string_view::npos) return;
    tag = tag.substr(0, slash);
  }
}

// The JSON array of elements written, each after a comma, in pieces.
std::string join_array(const std::vector<std::string>& pieces) {
  std::size_t size = 2;
  for (const std::string& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (const std::string& piece : pieces) out.append(piece, out.size() == 1 && !piece.empty() ? 1 : 0);
  out += ']';
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when `tag` is `wanted` or nested under it, ASCII letters in any case.
bool tag_matches(std::string_view tag, std::string_view wanted) {
  if (tag.size() < wanted.size()) return false;
  if (tag.size() > wanted.size() && tag[wanted.size()] != '/') return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (ascii_lower(tag[i]) != ascii_lower(wanted[i])) return false;
  }
  return true;
}

const char* kind_of(const Link& link) {
  if (link.embed) return "embed";
  return link.style == LinkStyle::wikilink ? "wiki" : "markdown";
}

// The members of a move's or a delete's body.
struct GraphWrite {
  json::object body;
  bool force = false;
};

Result<GraphWrite> parse_graph_write(std::string_view text) {
  json::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !doc.is_object()) return Error{ErrorCode::bad_request, "the body must be a JSON object"};
  GraphWrite w{std::move(doc.get_object()), false};
  if (const json::value* f = w.body.if_contains("force"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return Error{ErrorCode::bad_request, "\"force\" must be true or false"};
    w.force = f->get_bool();
  }
  return w;
}

Result<std::string> member_text(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    std::string message = "\"";
    message += key;
    message += "\" must be a string";
    return Error{ErrorCode::bad_request, std::move(message)};
  }
  return std::string(v->get_string().data(), v->get_string().size());
}

Error unsaved_conflict(std::string_view path) {
  return Error{ErrorCode::conflict, "the note " + std::string(path) +
                                        " has unsaved changes in the editor (pass --force, or force: true through "
                                        "MCP, to discard them)"};
}

}  // namespace

std::shared_ptr<const NoteIndex> Api::note_index(const Vault& vault) {
  std::optional<KeptListing> kept_folders = kept_listing(vault);
  if (kept_folders) {
    const std::lock_guard lock(indexes_mutex_);
    auto kept = indexes_.find(vault.id);
    if (kept != indexes_.end() && kept->second.listing && kept->second.listing->folders == kept_folders->folders) {
      return kept->second.index;
    }
  }
  std::vector<std::string> listing = kept_folders ? notes_of(*kept_folders) : list_notes(vault);
  {
    const std::lock_guard lock(indexes_mutex_);
    auto kept = indexes_.find(vault.id);
    if (kept != indexes_.end() && kept->second.index->paths() == listing) {
      kept->second.listing = std::move(kept_folders);
      return kept->second.index;
    }
  }
  auto index = std::make_shared<const NoteIndex>(std::move(listing));
  const std::lock_guard lock(indexes_mutex_);
  indexes_[vault.id] = KeptIndex{index, std::move(kept_folders)};
  return index;
}

BacklinkIndex& Api::backlink_index(const Vault& vault) {
  const std::lock_guard lock(indexes_mutex_);
  auto& kept = backlink_indexes_[vault.id];
  if (!kept) kept = std::make_unique<BacklinkIndex>();
  return *kept;
}

Result<std::vector<std::shared_ptr<const Vault>>> Api::vaults_in(const Request& request) const {
  std::vector<std::shared_ptr<const Vault>> held;
  if (auto id = request.query.get("vault")) {
    auto vault = find_vault(*id);
    if (vault.failed()) return vault.error();
    held.push_back(std::move(vault.value()));
    return held;
  }
  for (const auto& served : served_) {
    auto vault = served->current();
    if (vault.failed()) return vault.error();
    held.push_back(std::move(vault.value()));
  }
  return held;
}

ApiReply Api::links(const Request& request) {
  auto note = requested_note(request);
  if (note.failed()) return fail(note.error());
  const NoteInRequest& n = note.value();
  const Deadline deadline(request.stop, config_.search_timeout);
  const auto parsed = n.links(deadline.token());
  if (parsed->failed()) return fail(deadline.stopped() ? deadline.failure() : parsed->error());
  const auto index = note_index(*n.vault);
  std::string out = "[";
  for (const Link& link : parsed->value().links) {
    if (out.size() > 1) out += ',';
    out += "{\"line\":";
    json_text::append_number(out, static_cast<unsigned long long>(link.line));
    out += ",\"target\":";
    json_text::append_string(out, link.target + link.subpath);
    out += ",\"path\":";
    const Resolution r = index->resolve(link, n.path);
    if (r.resolved()) {
      json_text::append_string(out, index->paths()[r.note]);
    } else {
      out += "null";
    }
    out += ",\"kind\":\"";
    out += kind_of(link);
    out += "\"}";
  }
  out += ']';
  return ok(std::move(out));
}

ApiReply Api::backlinks(const Request& request) {
  auto vault_id = request.query.text("vault");
  if (vault_id.failed()) return fail(vault_id.error());
  auto path = request.query.text("path");
  if (path.failed()) return fail(path.error());
  if (auto problem = note_path_problem(path.value())) return fail(ErrorCode::bad_path, *problem);
  auto vault = find_vault(vault_id.value());
  if (vault.failed()) return fail(vault.error());
  const auto index = note_index(*vault.value());
  const std::uint32_t target = index->find_path(path.value());
  if (target == Resolution::NONE || index->paths()[target] != path.value()) {
    return fail(ErrorCode::not_found, "note not found");
  }
  const std::string_view stem = note_stem(index->paths()[target]);
  const Deadline deadline(request.stop, config_.search_timeout);
  auto done = backlink_index(*vault.value())
                  .linking(*vault.value(), index, target, config_.max_note_bytes, walks_, deadline.token(),
                           [&](std::string& out, std::uint32_t note, const NoteText& text, const NoteLinks& parsed) {
                             const std::string& from = index->paths()[note];
                             LineCursor lines(text.bytes());
                             for (const Link& link : parsed.links) {
                               if (!may_name(link, stem) || index->resolve(link, from).note != target) continue;
                               out += ',';
                               out += "{\"relativePath\":";
                               json_text::append_string(out, from);
                               out += ",\"line\":";
                               json_text::append_number(out, static_cast<unsigned long long>(link.line));
                               out += ",\"content\":";
                               json_text::append_string(out, lines.line(link.line));
                               out += '}';
                             }
                           });
  if (done.failed()) return fail(deadline.stopped() ? deadline.failure() : done.error());
  return ok(join_array(done.value()));
}

ApiReply Api::tags(const Request& request) {
  auto held = vaults_in(request);
  if (held.failed()) return fail(held.error());
  const Deadline deadline(request.stop, config_.search_timeout);
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;
  Counts counts;
  for (const auto& vault : held.value()) {
    const auto index = note_index(*vault);
    auto done = scan_parsed<Counts>(*vault, *index, config_.max_note_bytes, walks_, deadline,
                                    [](Counts& part, std::uint32_t, const NoteText&, const NoteLinks& parsed) {
                                      std::vector<std::string_view> names;
                                      for (const Tag& tag : parsed.tags) add_with_parents(names, tag.name);
                                      std::sort(names.begin(), names.end());
                                      names.erase(std::unique(names.begin(), names.end()), names.end());
                                      for (std::string_view name : names) {
                                        auto it = part.find(name);
                                        if (it == part.end()) it = part.emplace(std::string(name), 0).first;
                                        ++it->second;
                                      }
                                    });
    if (done.failed()) return fail(done.error());
    for (const Counts& part : done.value()) {
      for (const auto& [tag, count] : part) counts[tag] += count;
    }
  }
  std::string out = "[";
  for (const auto& [tag, count] : counts) {
    if (out.size() > 1) out += ',';
    out += "{\"tag\":";
    json_text::append_string(out, tag);
    out += ",\"count\":";
    json_text::append_number(out, count);
    out += '}';
  }
  out += ']';
  return ok(std::move(out));
}

ApiReply Api::tagged(const Request& request) {
  auto wanted = request.query.text("tag");
  if (wanted.failed()) return fail(wanted.error());
  std::string_view tag = wanted.value();
  if (tag.starts_with('#')) tag.remove_prefix(1);
  if (tag.empty()) return fail(ErrorCode::bad_request, "the tag is empty");
  auto held = vaults_in(request);
  if (held.failed()) return fail(held.error());
  const Deadline deadline(request.stop, config_.search_timeout);
  std::vector<std::string> pieces;
  for (const auto& vault : held.value()) {
    const auto index = note_index(*vault);
    auto done = scan_parsed<std::string>(
        *vault, *index, config_.max_note_bytes, walks_, deadline,
        [&](std::string& out, std::uint32_t note, const NoteText&, const NoteLinks& parsed) {
          const bool carries = std::any_of(parsed.tags.begin(), parsed.tags.end(),
                                           [&](const Tag& t) { return tag_matches(t.name, tag); });
          if (!carries) return;
          out += ",{\"vaultId\":";
          json_text::append_string(out, vault->id);
          out += ",\"relativePath\":";
          json_text::append_string(out, index->paths()[note]);
          out += '}';
        });
    if (done.failed()) return fail(done.error());
    for (std::string& piece : done.value()) pieces.push_back(std::move(piece));
  }
  return ok(join_array(pieces));
}

ApiReply Api::properties(const Request& request) {
  auto note = requested_note(request);
  if (note.failed()) return fail(note.error());
  const NoteInRequest& n = note.value();
  const Deadline deadline(request.stop, config_.search_timeout);
  const auto parsed = n.links(deadline.token());
  if (parsed->failed()) return fail(deadline.stopped() ? deadline.failure() : parsed->error());
  const auto& props = parsed->value().properties;
  if (props.failed()) {
    const Error& e = props.error();
    if (e.code == ErrorCode::bad_request) return fail(ErrorCode::unprocessable, "invalid front matter: " + e.message);
    return fail(e);
  }
  return ok(json::serialize(props.value()));
}

// One note a move rewrites: its path, the bytes the rewrite was made from
// and the new ones, and how many links changed.
struct Api::MoveStep {
  std::string path;
  std::string before;
  std::string after;
  std::size_t links = 0;
};

struct Api::MovePlan {
  std::vector<MoveStep> steps;  // the moved note's own rewrite (at its new path) last, when it has one
};

Result<Api::MovePlan> Api::plan_move(const Vault& vault, const std::string& from, const std::string& to,
                                     const std::stop_token& stop) {
  const auto index = note_index(vault);
  const std::uint32_t moved = index->find_path(from);
  const std::string_view old_stem = note_stem(from);
  const std::string_view new_stem = note_stem(to);
  const Deadline deadline(stop, config_.search_timeout);
  // Each range's rewrites, the moved note's own kept apart.
  struct Part {
    std::vector<MoveStep> steps;
    std::optional<MoveStep> own;
  };
  auto done = scan_parsed<Part>(
      vault, *index, config_.max_note_bytes, walks_, deadline,
      [&](Part& part, std::uint32_t note, const NoteText& text, const NoteLinks& parsed) {
        // Only links that may name the moved note, or that its new name may
        // make ambiguous, can change.
        const bool touched = note == moved || std::any_of(parsed.links.begin(), parsed.links.end(), [&](const Link& l) {
                               return may_name(l, old_stem) || may_name(l, new_stem);
                             });
        if (!touched) return;
        const std::string& path = index->paths()[note];
        MoveRewrite r = rewrite_for_move(text.bytes(), parsed, *index, path, from, to);
        if (r.changed == 0) return;
        MoveStep step{note == moved ? to : path, std::string(text.bytes()), std::move(r.text), r.changed};
        if (note == moved) {
          part.own = std::move(step);
        } else {
          part.steps.push_back(std::move(step));
        }
      });
  if (done.failed()) return done.error();
  MovePlan plan;
  std::optional<MoveStep> own;
  for (Part& part : done.value()) {
    for (MoveStep& step : part.steps) plan.steps.push_back(std::move(step));
    if (part.own) own = std::move(part.own);
  }
  if (own) plan.steps.push_back(std::move(*own));
  return plan;
}

// Puts one note's rewritten text in place, under its write lock, when the
// note is still as it was read.
Result<void> Api::rewrite_note(const Vault& vault, const MoveStep& step) {
  auto target = locate_note(vault, step.path);
  if (target.failed()) return target.error();
  const WriteTarget& t = target.value();
  const std::lock_guard lock(locks_.for_note(vault.id, t.real_path));
  auto current = read_target(t, config_.max_note_bytes);
  if (current.failed()) return current.error();
  if (current.value() != step.before) return Error{ErrorCode::conflict, "the note changed meanwhile"};
  return replace_note(t, step.after);
}

namespace {

// The members of a move's body.
struct MoveRequest {
  std::string vault;
  std::string from;
  std::string to;
  bool force = false;
};

Result<MoveRequest> parse_move(std::string_view body) {
  auto parsed = parse_graph_write(body);
  if (parsed.failed()) return parsed.error();
  auto vault_id = member_text(parsed.value().body, "vault");
  auto from = member_text(parsed.value().body, "from");
  auto to = member_text(parsed.value().body, "to");
  for (const auto* r : {&vault_id, &from, &to}) {
    if (r->failed()) return r->error();
  }
  for (const auto* p : {&from.value(), &to.value()}) {
    if (auto problem = note_path_problem(*p)) return Error{ErrorCode::bad_path, *problem};
  }
  return MoveRequest{std::move(vault_id.value()), std::move(from.value()), std::move(to.value()), parsed.value().force};
}

}  // namespace

Result<void> Api::refuse_unsaved(const Vault& vault, const std::string& from, const std::string& to,
                                 const std::vector<MoveStep>& steps) {
  if (editor_.unsaved(NoteRef{vault.id, from})) return unsaved_conflict(from);
  for (const MoveStep& step : steps) {
    if (step.path != to && editor_.unsaved(NoteRef{vault.id, step.path})) return unsaved_conflict(step.path);
  }
  return {};
}

// Every rewrite is tried; the reply names those that failed.
ApiReply Api::finish_move(const Vault& vault, const std::string& to, const std::vector<MoveStep>& steps) {
  std::string out = "{\"ok\":true,\"moved\":";
  json_text::append_string(out, to);
  out += ",\"rewritten\":[";
  std::string failures;
  std::optional<Error> first_failure;
  std::size_t failed = 0;
  bool first = true;
  for (const MoveStep& step : steps) {
    if (auto done = rewrite_note(vault, step); done.failed()) {
      if (!first_failure) first_failure = done.error();
      if (++failed <= 10) failures += (failures.empty() ? "" : ", ") + step.path + " (" + done.error().message + ")";
      continue;
    }
    editor_.saved(NoteRef{vault.id, step.path});
    if (!first) out += ',';
    first = false;
    out += "{\"relativePath\":";
    json_text::append_string(out, step.path);
    out += ",\"links\":";
    json_text::append_number(out, step.links);
    out += '}';
  }
  if (first_failure) {
    return fail(first_failure->code == ErrorCode::conflict ? ErrorCode::io : first_failure->code,
                "the note was moved to " + to + ", but the links of " + std::to_string(failed) +
                    " notes were not rewritten: " + failures + (failed > 10 ? ", ..." : ""));
  }
  out += "]}";
  return ok(std::move(out));
}

ApiReply Api::move(const Request& request) {
  if (!config_.write_enabled) return fail(writing_disabled());
  auto parsed = parse_move(request.body);
  if (parsed.failed()) return fail(parsed.error());
  const MoveRequest& m = parsed.value();
  auto found = find_vault(m.vault);
  if (found.failed()) return fail(found.error());
  const Vault& vault = *found.value();
  if (auto source = locate_note(vault, m.from); source.failed()) return fail(source.error());
  if (auto taken = locate_note(vault, m.to); !taken.failed() || taken.error().code != ErrorCode::not_found) {
    return fail(taken.failed() ? taken.error() : Error{ErrorCode::conflict, "note already exists"});
  }
  auto plan = plan_move(vault, m.from, m.to, request.stop);
  if (plan.failed()) return fail(plan.error());
  const auto& steps = plan.value().steps;
  if (!m.force) {
    if (auto refused = refuse_unsaved(vault, m.from, m.to, steps); refused.failed()) return fail(refused.error());
  }
  if (auto moved = move_note(vault, m.from, m.to); moved.failed()) return fail(moved.error());
  // The editor names the note by its new path; unsaved edits that force
  // set aside are dropped.
  const NoteRef moved_to{vault.id, m.to};
  editor_.moved(NoteRef{vault.id, m.from}, moved_to);
  if (editor_.unsaved(moved_to)) editor_.saved(moved_to);
  return finish_move(vault, m.to, steps);
}

ApiReply Api::trash(const Request& request) {
  if (!config_.write_enabled) return fail(writing_disabled());
  auto parsed = parse_graph_write(request.body);
  if (parsed.failed()) return fail(parsed.error());
  auto vault_id = member_text(parsed.value().body, "vault");
  if (vault_id.failed()) return fail(vault_id.error());
  auto path = member_text(parsed.value().body, "path");
  if (path.failed()) return fail(path.error());
  if (auto problem = note_path_problem(path.value())) return fail(ErrorCode::bad_path, *problem);
  auto found = find_vault(vault_id.value());
  if (found.failed()) return fail(found.error());
  const Vault& vault = *found.value();
  const NoteRef ref{vault.id, path.value()};
  if (!parsed.value().force && editor_.unsaved(ref)) return fail(unsaved_conflict(path.value()));
  auto target = locate_note(vault, path.value());
  if (target.failed()) return fail(target.error());
  const std::lock_guard lock(locks_.for_note(vault.id, target.value().real_path));
  auto placed = trash_note(vault, path.value());
  if (placed.failed()) return fail(placed.error());
  editor_.closed(ref);
  std::string out = "{\"ok\":true,\"trashed\":";
  json_text::append_string(out, placed.value());
  out += '}';
  return ok(std::move(out));
}

}  // namespace ledrix::headless
