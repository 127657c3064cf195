#include "ledrix_mcp/id_scan.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "ledrix_mcp/server.hpp"

namespace ledrix::mcp {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

constexpr std::size_t MAX_ID_BYTES = 1024;

// Parser events: tracks the nesting depth, recognises the key "id" of the
// top-level object and keeps the value that follows it.
class IdHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_part(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key_part(s);
    expecting_id_ = depth_ == 1 && top_is_object_ && key_ == "id" && !id_;
    key_.clear();
    key_long_ = false;
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (expecting_id_) id_string(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (expecting_id_) {
      id_string(s);
      if (!id_long_) id_ = json::value(json::string_view(id_text_));
      finish_value();
    }
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    if (expecting_id_) id_ = json::value(i);
    finish_value();
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    if (expecting_id_) id_ = json::value(u);
    finish_value();
    return true;
  }
  bool on_double(double, string_view, error_code&) { return finish_value(); }
  bool on_bool(bool, error_code&) { return finish_value(); }
  bool on_null(error_code&) { return finish_value(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const std::optional<json::value>& id() const { return id_; }

 private:
  bool open() {
    finish_value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Any value (or container) after the key "id" ends the wait for it.
  bool finish_value() {
    expecting_id_ = false;
    id_text_.clear();
    id_long_ = false;
    return true;
  }
  void key_part(string_view s) {
    if (key_long_ || key_.size() + s.size() > 2) {
      key_long_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }
  void id_string(string_view s) {
    if (id_long_ || id_text_.size() + s.size() > MAX_ID_BYTES) {
      id_long_ = true;
      id_text_.clear();
      return;
    }
    id_text_.append(s.data(), s.size());
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  bool key_long_ = false;
  bool expecting_id_ = false;
  std::string id_text_;
  bool id_long_ = false;
  std::optional<json::value> id_;
};

json::parse_options scan_options() {
  json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH;
  return options;
}

}  // namespace

struct RequestIdScanner::Impl {
  json::basic_parser<IdHandler> parser{scan_options()};
  bool failed = false;
};

RequestIdScanner::RequestIdScanner() : impl_(std::make_unique<Impl>()) {}
RequestIdScanner::~RequestIdScanner() = default;

void RequestIdScanner::feed(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  error_code ec;
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) impl_->failed = true;
}

json::value RequestIdScanner::id() const {
  const auto& id = impl_->parser.handler().id();
  if (impl_->failed || !id) return nullptr;
  return *id;
}

void RequestIdScanner::reset() { impl_ = std::make_unique<Impl>(); }

}  // namespace ledrix::mcp
