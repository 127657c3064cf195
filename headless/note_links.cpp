#include "headless/note_links.hpp"

#include <md4c.h>
#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

#include "headless/lines.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace json = boost::json;

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

bool ends_with_md(std::string_view s) {
  return s.size() >= 3 && boost::urls::grammar::ci_is_equal(s.substr(s.size() - 3), ".md");
}

std::string_view strip_md(std::string_view s) { return ends_with_md(s) ? s.substr(0, s.size() - 3) : s; }

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A destination that starts with a URI scheme ("https:", "mailto:").
bool has_scheme(std::string_view s) {
  if (s.empty() || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    const bool alnum = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// `s` percent-decoded; as written when it holds a "%" that starts no valid
// escape (such as "100%.md").
std::string percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto checked = boost::urls::make_pct_string_view(s);
  if (checked.has_error()) return std::string(s);
  return checked->decode();
}

// ---------------------------------------------------------------------------
// Front matter

// The end of the line that starts at `from`: the offset of its break, or the
// text's size.
std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t at = text.find_first_of("\r\n", from);
  return at == std::string_view::npos ? text.size() : at;
}

// The offset just past the break at `end` (a line end of `text`).
std::size_t next_line(std::string_view text, std::size_t end) {
  if (end >= text.size()) return text.size();
  return end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
}

struct FrontMatter {
  std::size_t yaml_begin = 0;  // the YAML between the two marks
  std::size_t yaml_end = 0;
  std::size_t body = 0;  // where the Markdown starts; 0 without front matter
};

// The front matter at the very start: line 1 is "---", and it ends at the
// next line that is "---" or "..." (the outline skips the same block).
FrontMatter find_front_matter(std::string_view text) {
  std::size_t end = line_end(text, 0);
  if (text.substr(0, end) != "---" || end == text.size()) return {};
  const std::size_t begin = next_line(text, end);
  for (std::size_t pos = begin; pos < text.size(); pos = next_line(text, end)) {
    end = line_end(text, pos);
    const std::string_view line = text.substr(pos, end - pos);
    if (line == "---" || line == "...") return {begin, pos, next_line(text, end)};
  }
  return {};
}

// Bounds on what a front matter may cost: its size, how deeply its
// collections nest (the parser recurses once per level) and what its
// aliases expand to.
constexpr std::size_t MAX_FRONT_MATTER_BYTES = std::size_t{256} << 10;
constexpr std::size_t MAX_YAML_DEPTH = 64;
constexpr std::size_t MAX_YAML_COST = std::size_t{4} << 20;
constexpr std::size_t YAML_NODE_COST = 32;  // about what a JSON value takes

// Thrown from the event handler to stop the parser past a bound.
struct YamlLimit {
  std::string reason;
};

// A plain scalar as YAML's core schema reads it: booleans and numbers;
// anything else, dates included, stays a string.
json::value plain_scalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    std::uint64_t u = 0;
    const auto [p, ec] = std::from_chars(s.data() + 2, last, u, s[1] == 'x' ? 16 : 8);
    if (ec != std::errc() || p != last) return json::string(s);
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return u;
  }
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return i;
  const bool numeric = first != last && std::all_of(first, last, [](char c) {
                         return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
                       });
  double d = 0;
  if (auto [p, ec] = std::from_chars(first, last, d); numeric && ec == std::errc() && p == last && std::isfinite(d)) {
    return d;
  }
  return json::string(s);
}

// Builds the JSON value of one YAML document from the parser's events.
class JsonBuilder : public YAML::EventHandler {
 public:
  json::value root;
  bool has_root = false;
  // The scalars written directly under the top-level "tags" key, with their
  // 0-based lines in the YAML.
  std::vector<std::pair<std::string, int>> tags;
  int document_line = 0;  // 0-based

  void OnDocumentStart(const YAML::Mark& mark) override { document_line = std::max(mark.line, 0); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    spend(YAML_NODE_COST);
    complete(nullptr, "", anchor, YAML_NODE_COST);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {  // an alias of the collection it is inside
      spend(YAML_NODE_COST);
      complete(nullptr, "", 0, YAML_NODE_COST);
      return;
    }
    spend(it->second.second);
    json::value copy = it->second.first;
    complete(std::move(copy), copy_key(it->second.first), 0, it->second.second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const std::size_t cost = YAML_NODE_COST + value.size();
    spend(cost);
    std::string text = text::decode_utf8_lossy(value);
    if (under_tags()) tags.emplace_back(text, mark.line);
    json::value v = tag == "?" ? plain_scalar(text) : json::value(json::string(text));
    complete(std::move(v), text, anchor, cost);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    json::value value;
    YAML::anchor_t anchor = 0;
    std::size_t cost_at_start = 0;
    bool has_key = false;
    std::string key;
  };
  std::vector<Frame> stack_;
  std::size_t cost_ = 0;
  boost::unordered_flat_map<YAML::anchor_t, std::pair<json::value, std::size_t>> anchors_;

  static std::string copy_key(const json::value& v) {
    if (const auto* s = v.if_string()) return std::string(*s);
    return json::serialize(v);
  }

  void spend(std::size_t cost) {
    cost_ += cost;
    if (cost_ > MAX_YAML_COST) throw YamlLimit{"the front matter expands to more than 4 MiB"};
  }

  bool under_tags() const {
    if (stack_.empty() || !stack_[0].value.is_object() || !stack_[0].has_key || stack_[0].key != "tags") return false;
    return stack_.size() == 1 || (stack_.size() == 2 && stack_[1].value.is_array());
  }

  void open(json::value v, YAML::anchor_t anchor) {
    if (stack_.size() >= MAX_YAML_DEPTH) throw YamlLimit{"the front matter nests deeper than 64 levels"};
    spend(YAML_NODE_COST);
    stack_.push_back(Frame{std::move(v), anchor, cost_ - YAML_NODE_COST, false, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A collection as a key (rare) is written as its JSON text.
    const bool is_key = !stack_.empty() && stack_.back().value.is_object() && !stack_.back().has_key;
    std::string key = is_key ? json::serialize(f.value) : std::string();
    complete(std::move(f.value), std::move(key), f.anchor, cost_ - f.cost_at_start);
  }

  // A finished node: kept for its anchor, then added to its parent.
  void complete(json::value v, std::string key_text, YAML::anchor_t anchor, std::size_t cost) {
    if (anchor != 0) anchors_.insert_or_assign(anchor, std::pair{v, cost});
    if (stack_.empty()) {
      root = std::move(v);
      has_root = true;
      return;
    }
    Frame& parent = stack_.back();
    if (auto* arr = parent.value.if_array()) {
      arr->push_back(std::move(v));
    } else if (!parent.has_key) {
      parent.key = v.is_null() ? std::string() : std::move(key_text);
      parent.has_key = true;
      if (stack_.size() == 1 && parent.key == "tags") tags.clear();  // the last "tags" key counts
    } else {
      parent.value.as_object()[parent.key] = std::move(v);
      parent.has_key = false;
    }
  }
};

struct Properties {
  Result<json::object> value = json::object();
  int error_line = 0;
  std::vector<Tag> tags;
};

Properties front_matter_failure(ErrorCode code, int line, const std::string& reason) {
  Properties p;
  p.value = Error{code, "line " + std::to_string(line) + ": " + reason};
  p.error_line = line;
  return p;
}

// The tags of the front matter: "tags:" as a list or as one value, a
// leading "#" removed.
void add_front_matter_tags(const std::vector<std::pair<std::string, int>>& found, std::vector<Tag>& tags) {
  for (const auto& [text, line] : found) {
    std::string_view name = trim(text);
    if (!name.empty() && name.front() == '#') name.remove_prefix(1);
    if (!name.empty()) tags.push_back(Tag{std::string(name), line + 2, true});
  }
}

// yaml-cpp rather than libfyaml: its event parser calls a C++ handler that
// may stop it by throwing, which bounds how deep it recurses, and its errors
// carry the line and the reason.
Properties read_front_matter(std::string_view yaml) {
  if (yaml.size() > MAX_FRONT_MATTER_BYTES) {
    return front_matter_failure(ErrorCode::too_large, 1, "the front matter is larger than 256 KiB");
  }
  std::string copy(yaml);
  normalize_line_breaks(copy);
  JsonBuilder builder;
  try {
    std::istringstream in(copy);
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
    JsonBuilder rest;
    if (parser.HandleNextDocument(rest)) {
      return front_matter_failure(ErrorCode::bad_request, rest.document_line + 2,
                                  "the front matter holds more than one YAML document");
    }
  } catch (const YAML::Exception& e) {
    return front_matter_failure(ErrorCode::bad_request, std::max(e.mark.line, 0) + 2, e.msg);
  } catch (const YamlLimit& e) {
    return front_matter_failure(ErrorCode::too_large, 1, e.reason);
  } catch (const std::exception& e) {
    return front_matter_failure(ErrorCode::internal, 1, std::string("cannot read the front matter: ") + e.what());
  }
  Properties p;
  if (builder.has_root && builder.root.is_object()) {
    p.value = std::move(builder.root.as_object());
  } else if (builder.has_root && !builder.root.is_null()) {
    return front_matter_failure(ErrorCode::bad_request, 2, "the front matter is not a mapping of properties");
  }
  add_front_matter_tags(builder.tags, p.tags);
  return p;
}

// ---------------------------------------------------------------------------
// The Markdown body

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The most links, and the most tags, one note may hold: far more than any
// note written by hand, and a bound on the memory a parse takes.
constexpr std::size_t MAX_LINKS = 100000;
constexpr std::size_t MAX_TAGS = 100000;

// What md4c's callbacks collect. Offsets are of the whole note.
struct Collector {
  Collector(std::string_view note_text, std::size_t body_at, const std::stop_token& stop_token)
      : note(note_text), body_begin(body_at), stop(&stop_token) {}

  std::string_view note;
  std::size_t body_begin = 0;
  const std::stop_token* stop = nullptr;
  std::size_t calls = 0;
  bool stopped = false;
  bool too_many = false;  // more than MAX_LINKS links

  std::vector<Range> prose;      // normal text outside image descriptions
  std::vector<Range> not_prose;  // code, raw HTML
  std::vector<Link> links;
  std::vector<std::size_t> link_at;  // the offset each link's line is counted at
  std::size_t last_seen = 0;

  // The open link and image spans: the index of their link, or NO_OFFSET
  // for one that names no note; and whether its line is known yet.
  struct Open {
    std::size_t link = NO_OFFSET;
    bool located = false;
    bool image = false;
  };
  std::vector<Open> spans;
  int images = 0;

  bool offset_of(const char* p, std::size_t size, std::size_t& offset) const {
    const char* const base = note.data() + body_begin;
    const char* const end = note.data() + note.size();
    if (p < base || p > end || size > static_cast<std::size_t>(end - p)) return false;
    offset = static_cast<std::size_t>(p - note.data());
    return true;
  }

  // The link a Markdown destination names, when it may name a note: not
  // empty, not a "#fragment" alone, not absolute, no URI scheme.
  void add_destination(const MD_ATTRIBUTE& dest, bool image) {
    Open open{NO_OFFSET, false, image};
    const std::string_view raw(dest.text, dest.size);
    const std::size_t hash = raw.find('#');
    const std::string_view path = raw.substr(0, hash);
    const bool names_note = !path.empty() && path.front() != '/' && !has_scheme(path);
    too_many = too_many || (names_note && links.size() >= MAX_LINKS);
    if (names_note && !too_many) {
      Link link;
      link.style = LinkStyle::markdown;
      link.embed = image;
      link.target = percent_decode(path);
      if (hash != std::string_view::npos) link.subpath = std::string(raw.substr(hash));
      // md4c hands a destination written without escapes or character
      // references as a pointer into the note itself: that is where a
      // rewrite writes. Otherwise it is a copy, and the place is unknown.
      std::size_t at = 0;
      if (offset_of(dest.text, dest.size, at)) {
        link.begin = at;
        link.end = at + path.size();
        link.angle = at > 0 && note[at - 1] == '<';
      }
      open.link = links.size();
      links.push_back(std::move(link));
      link_at.push_back(links.back().begin != NO_OFFSET ? links.back().begin : last_seen);
    }
    spans.push_back(open);
    if (image) ++images;
  }
};

int on_enter_block(MD_BLOCKTYPE, void*, void*) { return 0; }
int on_leave_block(MD_BLOCKTYPE, void*, void*) { return 0; }

int on_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if (type == MD_SPAN_A) c.add_destination(static_cast<MD_SPAN_A_DETAIL*>(detail)->href, false);
  if (type == MD_SPAN_IMG) c.add_destination(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src, true);
  return c.too_many ? 1 : 0;
}

int on_leave_span(MD_SPANTYPE type, void*, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !c.spans.empty()) {
    if (c.spans.back().image) --c.images;
    c.spans.pop_back();
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE size, void* user) {
  auto& c = *static_cast<Collector*>(user);
  if ((++c.calls & 4095) == 0 && c.stop->stop_requested()) {
    c.stopped = true;
    return 1;
  }
  std::size_t at = 0;
  if (!c.offset_of(p, size, at)) return 0;
  c.last_seen = at + size;
  // A link's line is where its text starts.
  for (auto& open : c.spans) {
    if (!open.located && open.link != NO_OFFSET) c.link_at[open.link] = at;
    open.located = true;
  }
  if (type == MD_TEXT_NORMAL) {
    if (c.images == 0) c.prose.push_back({at, at + size});
  } else if (type == MD_TEXT_CODE || type == MD_TEXT_HTML || type == MD_TEXT_LATEXMATH) {
    c.not_prose.push_back({at, at + size});
  }
  return 0;
}

// Whether any of the sorted, disjoint `ranges` overlaps [begin, end).
bool overlaps(const std::vector<Range>& ranges, std::size_t begin, std::size_t end) {
  const auto it =
      std::upper_bound(ranges.begin(), ranges.end(), begin, [](std::size_t at, const Range& r) { return at < r.end; });
  return it != ranges.end() && it->begin < end;
}

const re2::RE2& tag_pattern() {
  static const re2::RE2 pattern("[\\p{L}\\p{M}\\p{Nd}_/\\-]+");
  return pattern;
}

const re2::RE2& digits_pattern() {
  static const re2::RE2 pattern("[\\p{Nd}]+");
  return pattern;
}

// What may stand just before a tag's "#".
bool opens_tag(std::string_view note, std::size_t hash) {
  if (hash == 0) return true;
  const char c = note[hash - 1];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == '[' || c == '{' || c == '*' || c == '_' ||
         c == '~' || c == '"' || c == '\'' || c == '>' || c == ',' || c == ';';
}

// The tags of one stretch of normal text, outside wikilinks, and where
// each is.
void scan_tags(std::string_view note, Range r, const std::vector<Range>& wikilinks, std::vector<Tag>& tags,
               std::vector<std::size_t>& tag_at) {
  for (std::size_t i = r.begin; i < r.end; ++i) {
    if (note[i] != '#' || !opens_tag(note, i) || overlaps(wikilinks, i, i + 1)) continue;
    if (tags.size() > MAX_TAGS) return;
    re2::StringPiece match;
    const re2::StringPiece text(note.data(), r.end);
    if (!tag_pattern().Match(text, i + 1, r.end, re2::RE2::ANCHOR_START, &match, 1)) continue;
    std::string_view name(match.data(), match.size());
    i += match.size();
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty() || re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), digits_pattern())) continue;
    tag_at.push_back(static_cast<std::size_t>(name.data() - note.data()));
    tags.push_back(Tag{std::string(name), 0, false});
  }
}

// Finds wikilinks in the prose of a note. The ends of lines and the next
// "]]" are remembered, since candidates come in order: linear in the note.
class WikilinkScanner {
 public:
  WikilinkScanner(std::string_view note, const std::vector<Range>& not_prose, std::vector<Link>& links,
                  std::vector<std::size_t>& link_at)
      : note_(note), not_prose_(not_prose), links_(links), link_at_(link_at) {}

  std::vector<Range> spans;  // the wikilinks found, "[[" to "]]"

  void scan(const std::vector<Range>& prose) {
    std::size_t resume = 0;
    for (const Range& r : prose) {
      for (std::size_t i = std::max(r.begin, resume); i < r.end; ++i) {
        if (note_[i] != '[' || i + 1 >= note_.size() || note_[i + 1] != '[') continue;
        if (i > 0 && note_[i - 1] == '\\') continue;
        if (links_.size() > MAX_LINKS) return;
        resume = at(i);
        i = resume - 1;
      }
    }
  }

 private:
  std::string_view note_;
  const std::vector<Range>& not_prose_;
  std::vector<Link>& links_;
  std::vector<std::size_t>& link_at_;
  std::size_t eol_ = 0;
  bool has_eol_ = false;
  std::size_t close_ = 0;
  bool has_close_ = false;

  // The wikilink whose "[[" is at `open`, if one ends on its line; returns
  // where scanning goes on.
  std::size_t at(std::size_t open) {
    if (!has_eol_ || eol_ < open) {
      eol_ = line_end(note_, open);
      has_eol_ = true;
    }
    if (!has_close_ || (close_ != std::string_view::npos && close_ < open + 2)) {
      close_ = note_.find("]]", open + 2);
      has_close_ = true;
    }
    const std::size_t close = close_;
    if (close == std::string_view::npos || close > eol_) return open + 2;
    // "[[a [[b]]" is a link to b.
    const std::size_t inner = note_.substr(open + 2, close - open - 2).rfind("[[");
    if (inner != std::string_view::npos) open += 2 + inner;
    if (!overlaps(not_prose_, open, close + 2)) {
      spans.push_back({open, close + 2});
      add(open, close);
    }
    return close + 2;
  }

  void add(std::size_t open, std::size_t close) {
    const std::size_t begin = open + 2;
    const std::string_view content = note_.substr(begin, close - begin);
    const std::size_t pipe = content.find('|');
    const std::size_t hash = content.substr(0, pipe).find('#');
    std::string_view target = content.substr(0, std::min(pipe, hash));
    // In a table a "|" is written "\|".
    if (pipe != std::string_view::npos && hash > pipe && !target.empty() && target.back() == '\\') {
      target.remove_suffix(1);
    }
    const std::string_view trimmed = trim(target);
    if (trimmed.empty()) return;
    Link link;
    link.style = LinkStyle::wikilink;
    link.embed = open > 0 && note_[open - 1] == '!';
    link.target = std::string(trimmed);
    if (hash != std::string_view::npos) link.subpath = std::string(content.substr(hash, pipe - hash));
    if (pipe != std::string_view::npos) link.alias = std::string(content.substr(pipe + 1));
    link.begin = static_cast<std::size_t>(trimmed.data() - note_.data());
    link.end = link.begin + trimmed.size();
    link_at_.push_back(open);
    links_.push_back(std::move(link));
  }
};

// Numbers the lines of the tags (found in order) and puts the links in the
// order they are written, numbering theirs.
void number_lines(std::string_view note, Collector& c, const std::vector<std::size_t>& tag_at, std::size_t first_tag,
                  NoteLinks& out) {
  LineCounter tag_lines(note);
  for (std::size_t i = 0; i < tag_at.size(); ++i) {
    out.tags[first_tag + i].line = static_cast<int>(tag_lines.line_at(tag_at[i]));
  }
  std::vector<std::size_t> order(c.links.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&c](std::size_t a, std::size_t b) { return c.link_at[a] < c.link_at[b]; });
  LineCounter link_lines(note);
  out.links.reserve(order.size());
  for (const std::size_t i : order) {
    c.links[i].line = static_cast<int>(link_lines.line_at(c.link_at[i]));
    out.links.push_back(std::move(c.links[i]));
  }
}

}  // namespace

Result<NoteLinks> parse_note_links(std::string_view markdown, const std::stop_token& stop) {
  const std::string_view note(markdown);
  const FrontMatter fm = find_front_matter(note);
  NoteLinks out;
  if (fm.body != 0) {
    Properties p = read_front_matter(note.substr(fm.yaml_begin, fm.yaml_end - fm.yaml_begin));
    out.properties = std::move(p.value);
    out.properties_error_line = p.error_line;
    out.tags = std::move(p.tags);
  }
  const std::string_view body = note.substr(fm.body);
  if (body.size() > std::numeric_limits<MD_SIZE>::max()) {
    return Error{ErrorCode::too_large, "the note is too large to read its links"};
  }
  Collector c(note, fm.body, stop);
  MD_PARSER parser{};
  parser.flags = 0;  // plain CommonMark, as the outline reads it
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  const int rc = md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &c);
  if (c.stopped || stop.stop_requested()) return Error{ErrorCode::unavailable, "the request was cancelled"};
  if (c.too_many) return Error{ErrorCode::too_large, "the note has more than 100000 links"};
  if (rc != 0) return Error{ErrorCode::internal, "cannot parse the note"};

  WikilinkScanner wikilinks(note, c.not_prose, c.links, c.link_at);
  wikilinks.scan(c.prose);
  const std::size_t first_tag = out.tags.size();
  std::vector<std::size_t> tag_at;
  if (c.links.size() > MAX_LINKS) return Error{ErrorCode::too_large, "the note has more than 100000 links"};
  for (const Range& r : c.prose) scan_tags(note, r, wikilinks.spans, out.tags, tag_at);
  if (out.tags.size() > MAX_TAGS) return Error{ErrorCode::too_large, "the note has more than 100000 tags"};
  number_lines(note, c, tag_at, first_tag, out);
  return out;
}

// ---------------------------------------------------------------------------
// The index and resolution

NoteIndex::NoteIndex(std::vector<std::string> sorted_paths) : paths_(std::move(sorted_paths)) {
  if (paths_.size() >= Resolution::NONE) paths_.resize(Resolution::NONE - 1);
  by_path_.reserve(paths_.size() * 2);
  by_name_.reserve(paths_.size() * 2);
  for (std::uint32_t i = 0; i < paths_.size(); ++i) {
    const std::string_view path = paths_[i];
    by_path_.emplace(path, i);
    const std::string_view name = file_name(path);
    add_name(name, i);
    if (ends_with_md(name)) add_name(strip_md(name), i);
  }
  // The path without ".md" after every full path, so that a full path wins.
  for (std::uint32_t i = 0; i < paths_.size(); ++i) {
    const std::string_view path = paths_[i];
    if (ends_with_md(path)) by_path_.emplace(strip_md(path), i);
  }
}

void NoteIndex::add_name(std::string_view name, std::uint32_t note) {
  Entry& e = by_name_[name];
  if (e.count == 0) e.note = note;
  if (e.count == 1) e.second = note;
  ++e.count;
}

std::uint32_t NoteIndex::find_path(std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? Resolution::NONE : it->second;
}

std::uint32_t NoteIndex::count_name(std::string_view name, std::uint32_t* first, std::uint32_t* second) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return 0;
  if (first != nullptr) *first = it->second.note;
  if (second != nullptr) *second = it->second.second;
  return it->second.count;
}

std::string_view note_stem(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.size() > 3) name.remove_suffix(3);
  return name;
}

std::string join_note_path(std::string_view from, std::string_view target) {
  if (target.empty() || target.front() == '/') return {};
  std::vector<std::string_view> parts;
  const auto push = [&parts](std::string_view s) {
    while (!s.empty()) {
      const std::size_t slash = s.find('/');
      const std::string_view part = s.substr(0, slash);
      s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
    return true;
  };
  if (!push(folder_of(from)) || !push(target) || parts.empty()) return {};
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Resolution NoteIndex::resolve(const Link& link, std::string_view from) const {
  if (link.style == LinkStyle::markdown) {
    const std::string path = join_note_path(from, link.target);
    const auto it = path.empty() ? by_path_.end() : by_path_.find(path);
    if (it == by_path_.end() || paths_[it->second] != path) return {};
    return {it->second, false};
  }
  if (const std::uint32_t at = find_path(link.target); at != Resolution::NONE) return {at, false};
  std::uint32_t note = Resolution::NONE;
  if (count_name(link.target, &note) == 1) return {note, true};
  return {};
}

// ---------------------------------------------------------------------------
// Rewriting for a move

namespace {

// The vault as it is after one note moves, seen through the index of the
// vault before.
class MovedVault {
 public:
  MovedVault(const NoteIndex& index, std::string_view old_path, std::string_view new_path)
      : index_(index), old_(old_path), new_(new_path) {}

  std::string_view old_path() const { return old_; }
  std::string_view new_path() const { return new_; }

  // Where a note is after the move.
  std::string_view after(std::uint32_t note) const {
    const std::string_view path = index_.paths()[note];
    return path == old_ ? new_ : path;
  }

  // The note a wikilink's target names after the move; empty for none.
  std::string_view resolve_wikilink(std::string_view target) const {
    if (target == new_ || (ends_with_md(new_) && target == strip_md(new_))) return new_;
    if (const std::uint32_t at = index_.find_path(target); at != Resolution::NONE && index_.paths()[at] != old_) {
      return index_.paths()[at];
    }
    std::uint32_t first = Resolution::NONE;
    std::uint32_t second = Resolution::NONE;
    const std::uint32_t before = index_.count_name(target, &first, &second);
    const bool had_old = has_name(old_, target);
    const bool has_new = has_name(new_, target);
    if (before - (had_old ? 1 : 0) + (has_new ? 1 : 0) != 1) return {};
    if (has_new) return new_;
    // One note besides the old one: the first, or the second when the
    // first is the old one.
    const std::uint32_t one = index_.paths()[first] == old_ ? second : first;
    return one == Resolution::NONE ? std::string_view() : std::string_view(index_.paths()[one]);
  }

 private:
  const NoteIndex& index_;
  std::string_view old_;
  std::string_view new_;

  static bool has_name(std::string_view path, std::string_view name) {
    const std::string_view own = file_name(path);
    return own == name || strip_md(own) == name;
  }
};

// The new target of a wikilink whose note is at `dest` after the move: its
// file name when it was written as one and that stays unique, else the
// vault path; without ".md" unless it was written with it.
std::string wikilink_target(const MovedVault& vault, std::string_view written, std::string_view dest) {
  const bool with_md = ends_with_md(written) || !ends_with_md(dest);
  if (written.find('/') == std::string_view::npos) {
    const std::string_view name = file_name(dest);
    const std::string candidate(with_md ? name : strip_md(name));
    if (vault.resolve_wikilink(candidate) == dest) return candidate;
  }
  return std::string(with_md ? dest : strip_md(dest));
}

// `path` relative to the folder `folder` ("" for the vault itself).
std::string relative_path(std::string_view folder, std::string_view path) {
  std::size_t common = 0;  // where `path` goes on past the components it shares with `folder`
  std::size_t ups = 0;
  bool same = true;
  for (std::size_t pos = 0; !folder.empty() && pos <= folder.size();) {
    const std::size_t end = std::min(folder.find('/', pos), folder.size());
    const std::string_view part = folder.substr(pos, end - pos);
    if (same && path.size() > end && path.substr(pos, end - pos) == part && path[end] == '/') {
      common = end + 1;
    } else {
      same = false;
      ++ups;
    }
    pos = end + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < ups; ++k) out += "../";
  out += path.substr(common);
  return out;
}

// Percent-encodes `path` for a Markdown destination, the way `written` was:
// the bytes it encoded, every non-ASCII byte if it encoded one, and what a
// destination cannot hold as it is.
std::string encode_destination(std::string_view path, std::string_view written, bool angle) {
  bool encoded[256] = {};
  bool non_ascii = false;
  for (std::size_t i = 0; i + 2 < written.size(); ++i) {
    if (written[i] != '%') continue;
    unsigned v = 0;
    if (std::from_chars(written.data() + i + 1, written.data() + i + 3, v, 16).ptr != written.data() + i + 3) continue;
    encoded[v] = true;
    non_ascii = non_ascii || v >= 0x80;
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool always = c < 0x20 || c == 0x7F || c == '%' || c == '#' || c == '<' || c == '>' || c == '\\';
    const bool plain_form = !angle && (c == ' ' || c == '(' || c == ')');
    if (always || plain_form || encoded[c] || (non_ascii && c >= 0x80)) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

std::string markdown_target(std::string_view written, bool angle, std::string_view from_after, std::string_view dest) {
  std::string rel = relative_path(folder_of(from_after), dest);
  if (written.substr(0, 2) == "./" && rel.substr(0, 3) != "../") rel.insert(0, "./");
  return encode_destination(rel, written, angle);
}

// The edit one link needs, if any.
bool edit_for(std::string_view text, const Link& link, const NoteIndex& index, const MovedVault& vault,
              std::string_view from, Edit& edit) {
  if (link.begin == NO_OFFSET || link.end > text.size()) return false;
  const std::string_view written = text.substr(link.begin, link.end - link.begin);
  const bool moving_self = from == vault.old_path();
  const std::string_view from_after = moving_self ? vault.new_path() : from;
  const Resolution r = index.resolve(link, from);
  if (link.style == LinkStyle::wikilink) {
    if (!r.resolved()) return false;
    const std::string_view dest = vault.after(r.note);
    if (vault.resolve_wikilink(link.target) == dest) return false;
    edit = {link.begin, link.end, wikilink_target(vault, link.target, dest)};
    return true;
  }
  // A Markdown link keeps naming the same vault path, whether or not a note
  // is there.
  std::string dest;
  if (r.resolved()) {
    dest = std::string(vault.after(r.note));
  } else if (moving_self) {
    dest = join_note_path(from, link.target);
  }
  if (dest.empty() || join_note_path(from_after, link.target) == dest) return false;
  edit = {link.begin, link.end, markdown_target(written, link.angle, from_after, dest)};
  return true;
}

}  // namespace

MoveRewrite rewrite_for_move(std::string_view text, const NoteLinks& links, const NoteIndex& index,
                             std::string_view from, std::string_view old_path, std::string_view new_path) {
  const MovedVault vault(index, old_path, new_path);
  std::vector<Edit> edits;
  MoveRewrite out;
  for (const Link& link : links.links) {
    Edit edit;
    if (edit_for(text, link, index, vault, from, edit)) {
      edits.push_back(std::move(edit));
    } else if (link.begin == NO_OFFSET) {
      const Resolution r = index.resolve(link, from);
      if (r.resolved() && index.paths()[r.note] == old_path) ++out.left;
    }
  }
  // Reference links share their definition's destination: one edit each.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (e.begin < at) continue;
    out.text.append(text.substr(at, e.begin - at));
    out.text += e.text;
    at = e.end;
    ++out.changed;
  }
  if (out.changed == 0) {
    out.text = std::string(text);
    return out;
  }
  out.text.append(text.substr(at));
  return out;
}

}  // namespace ledrix::headless
