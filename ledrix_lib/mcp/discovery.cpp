#include "ledrix_lib/mcp/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::mcp::discovery {
namespace {

namespace json = boost::json;

// Fields in declaration order; the array form uses the same order.
enum Field : int { PORT = 0, TOKEN = 1, VERSION = 2, APP_IDENTIFIER = 3, FIELD_COUNT = 4, OTHER = -1 };

Field field_named(std::string_view key) {
  if (key == "port") return PORT;
  if (key == "token") return TOKEN;
  if (key == "version") return VERSION;
  if (key == "appIdentifier") return APP_IDENTIFIER;
  return OTHER;
}

// Event handler that picks the record out of the document while the parser
// checks the JSON itself. Values below the top level are skipped; a repeated
// record member, a value of the wrong type or an array of the wrong length
// stops the parse.
class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) form_ = Form::Object;
    return open(ec);
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) form_ = Form::Array;
    return open(ec);
  }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    --depth_;
    if (depth_ == 0 && n != FIELD_COUNT) return fail(ec);
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    buffer_.append(s.data(), s.size());
    current_ = field_named(buffer_);
    buffer_.clear();
    if (current_ != OTHER && seen_[current_]) return fail(ec);
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ != 1) return true;
    buffer_.append(s.data(), s.size());
    const Field f = member();
    if (f == OTHER) {
      buffer_.clear();
      return true;
    }
    if (f == PORT) return fail(ec);
    std::string& target = f == TOKEN ? record_.token : f == VERSION ? record_.version : record_.appIdentifier;
    target = std::move(buffer_);
    buffer_.clear();
    return mark(f);
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    return i >= 0 ? on_port_value(static_cast<std::uint64_t>(i), ec) : scalar(ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return on_port_value(u, ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  std::optional<CliJson> result() const {
    for (bool s : seen_) {
      if (!s) return std::nullopt;
    }
    return record_;
  }

 private:
  enum class Form { None, Object, Array };

  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  // The record member that the value now arriving at depth 1 belongs to.
  Field member() {
    if (form_ == Form::Object) return current_;
    const int index = next_index_++;
    return index < FIELD_COUNT ? static_cast<Field>(index) : OTHER;
  }

  bool mark(Field f) {
    seen_[f] = true;
    return true;
  }

  // An object or array begins. At depth 1 it is a member's value, which must
  // not be one of the record's.
  bool open(json::error_code& ec) {
    if (depth_ == 1 && member() != OTHER) return fail(ec);
    ++depth_;
    return true;
  }

  // A scalar that is never a valid record value (null, bool, fraction, negative).
  bool scalar(json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ != 1) return true;
    return member() == OTHER ? true : fail(ec);
  }

  bool on_port_value(std::uint64_t value, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ != 1) return true;
    const Field f = member();
    if (f == OTHER) return true;
    if (f != PORT || value > 65535) return fail(ec);
    record_.port = static_cast<std::uint16_t>(value);
    return mark(f);
  }

  Form form_ = Form::None;
  int depth_ = 0;
  int next_index_ = 0;
  Field current_ = OTHER;
  std::array<bool, FIELD_COUNT> seen_{};
  std::string buffer_;
  CliJson record_;
};

}  // namespace

Result<std::filesystem::path> cli_json_path_standalone() {
  auto dir = platform::user_config_directory();
  if (!dir) return Error{std::string(NO_CONFIG_DIR_MESSAGE)};
  return platform::joined(*dir, {build::APP_IDENTIFIER, "cli.json"});
}

std::optional<CliJson> decode_cli_json(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  json::parse_options options;
  options.max_depth = 128;
  json::basic_parser<RecordHandler> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return parser.handler().result();
}

std::optional<CliJson> read_trusted_cli_json(const std::filesystem::path& path) {
  // Opening without following a final link and checking the opened
  // descriptor leaves no gap in which the entry could be swapped. O_NONBLOCK
  // keeps a FIFO planted under the name from blocking the open.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  std::string content;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      platform::read_all(fd.get(), content).failed()) {
    return std::nullopt;
  }
  return decode_cli_json(content);
}

std::string encode_cli_json(const CliJson& record) {
  std::string out = "{\"port\":";
  json_text::append_number(out, record.port);
  out += ",\"token\":";
  json_text::append_string(out, record.token);
  out += ",\"version\":";
  json_text::append_string(out, record.version);
  out += ",\"appIdentifier\":";
  json_text::append_string(out, record.appIdentifier);
  out += "}\n";
  return out;
}

}  // namespace ledrix::mcp::discovery
