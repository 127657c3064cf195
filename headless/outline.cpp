#include "headless/outline.hpp"

#include <cmark.h>

#include <memory>

#include "headless/json_text.hpp"

namespace ledrix::headless {
namespace {

// Length of the front-matter block at the start of `text`, and the number
// of lines it spans; {0, 0} when there is none.
std::pair<std::size_t, int> front_matter(std::string_view text) {
  auto line_end = [&](std::size_t from) {
    const std::size_t nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  auto line_at = [&](std::size_t from, std::size_t end) {
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::size_t end = line_end(0);
  if (line_at(0, end) != "---" || end == text.size()) return {0, 0};
  int lines = 1;
  std::size_t pos = end + 1;
  while (pos < text.size()) {
    end = line_end(pos);
    ++lines;
    const std::string_view line = line_at(pos, end);
    if (line == "---" || line == "...") return {end == text.size() ? end : end + 1, lines};
    pos = end + 1;
  }
  return {0, 0};
}

void collect_text(cmark_node* node, std::string& out) {
  for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* literal = cmark_node_get_literal(child)) out += literal;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      case CMARK_NODE_HTML_INLINE:
        break;
      default:
        collect_text(child, out);
    }
  }
}

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

}  // namespace

std::vector<Heading> outline(std::string_view markdown) {
  const auto [skip, skipped_lines] = front_matter(markdown);
  const std::string_view body = markdown.substr(skip);
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parse_document(body.data(), body.size(), CMARK_OPT_DEFAULT));
  std::vector<Heading> headings;
  if (!doc) return headings;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    Heading h;
    h.level = cmark_node_get_heading_level(node);
    h.line = cmark_node_get_start_line(node) + skipped_lines;
    collect_text(node, h.text);
    while (!h.text.empty() && h.text.back() == ' ') h.text.pop_back();
    headings.push_back(std::move(h));
  }
  return headings;
}

std::string outline_json(const std::vector<Heading>& headings) {
  std::string out = "[";
  for (const Heading& h : headings) {
    if (out.size() > 1) out += ',';
    out += "{\"level\":";
    json_text::append_number(out, static_cast<unsigned>(h.level));
    out += ",\"text\":";
    json_text::append_string(out, h.text);
    out += ",\"line\":";
    json_text::append_number(out, static_cast<unsigned>(h.line));
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ledrix::headless
