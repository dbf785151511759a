#pragma once
// The request target of a loopback request as the routes read it: the path
// and the query's "token" parameter, both percent-decoded ("+" in the query
// is a blank).
#include <optional>
#include <string>
#include <string_view>

namespace gate::loopback {

struct Target {
  std::string path;
  std::optional<std::string> token;  // the first "token" parameter
};

Target parse_target(std::string_view target);

}  // namespace gate::loopback
