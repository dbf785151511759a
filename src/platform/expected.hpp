#pragma once
// A value or a failure message: the result type of every fallible operation.
#include <expected>
#include <string>

namespace gate {

template <class T>
using Expected = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace gate
