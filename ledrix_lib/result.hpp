#pragma once

// A value or an error message: the way lower layers report failure. The
// message is one line without the "ledrix: " prefix and without a line feed.

#include <string>
#include <utility>
#include <variant>

namespace ledrix {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::variant<T, Error>;

template <class T>
bool is_error(const Result<T>& r) {
  return std::holds_alternative<Error>(r);
}

}  // namespace ledrix
