#pragma once

// What the API layers return instead of a value: the HTTP status to answer
// with and a message for the reply body.

#include <string>
#include <variant>

namespace ledrix::headless {

struct Failure {
  unsigned status = 500;
  std::string message;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Outcome = std::variant<T, Failure>;

template <class T>
bool failed(const Outcome<T>& o) {
  return std::holds_alternative<Failure>(o);
}

}  // namespace ledrix::headless
