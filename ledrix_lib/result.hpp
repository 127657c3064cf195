#pragma once

// A value or an error: the way lower layers report failure. The message is
// one line without the "ledrix: " prefix and without a line feed; the code
// says what kind of failure it is, so that a program layer can answer it
// (the server turns it into an HTTP status) without reading the message.

#include <string>
#include <utility>
#include <variant>

namespace ledrix {

enum class ErrorCode {
  other,          // no finer kind: the command's own failures
  bad_request,    // the request itself is malformed or asks for nothing
  bad_path,       // a note path that is not allowed (too long, a folder, ...)
  outside_vault,  // a path that leads out of the vault
  not_found,
  conflict,   // the target exists already or keeps changing
  forbidden,  // the operating system or the configuration refuses
  too_large,
  not_text,     // a file that is not valid UTF-8
  unavailable,  // cancelled, out of time or out of descriptors: try again
  no_space,     // the disk or the quota is full
  io,           // any other failure of the operating system
  internal,     // a fault of this program or of a library it uses
  // A well-formed request for data that cannot be read as asked (a note's
  // front matter that is not valid YAML).
  unprocessable,
  stale,        // the target changed since the revision the request names
};

struct Error {
  ErrorCode code = ErrorCode::other;
  std::string message;

  Error() = default;
  Error(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  // An error of no particular kind.
  explicit Error(std::string m) : message(std::move(m)) {}

  bool operator==(const Error&) const = default;
};

// `Result<T>` holds a T or an Error; `Result<void>` holds nothing or an
// Error. Failure is asked with failed(), and the two sides are reached with
// error() and value(), the one spelling used throughout.
template <class T>
class [[nodiscard]] Result : public std::variant<T, Error> {
 public:
  using std::variant<T, Error>::variant;

  bool failed() const { return std::holds_alternative<Error>(*this); }
  const Error& error() const { return std::get<Error>(*this); }
  T& value() { return std::get<T>(*this); }
  const T& value() const { return std::get<T>(*this); }
};

template <>
class [[nodiscard]] Result<void> : public std::variant<std::monostate, Error> {
 public:
  using std::variant<std::monostate, Error>::variant;

  bool failed() const { return std::holds_alternative<Error>(*this); }
  const Error& error() const { return std::get<Error>(*this); }
};

}  // namespace ledrix
