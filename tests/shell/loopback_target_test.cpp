// How a request target reads: the path and the query's token, decoded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/loopback_target.hpp"

namespace gate::loopback {
namespace {

TEST(LoopbackTarget, PathAndTokenAreDecoded) {
  struct Case {
    const char* target;
    std::string path;
    std::optional<std::string> token;
  };
  // In "a%2Bb+c" the escape becomes a plus and the bare plus a space, giving "a+b c", and the
  // first token wins over "second". Broken escapes such as "%zz" stay as written.
  const std::vector<Case> cases = {
      {"/", "/", std::nullopt},
      {"/?token=ab12", "/", "ab12"},
      {"/%61ssets/app.js", "/assets/app.js", std::nullopt},
      {"/?x=1&token=a%2Bb+c&token=second", "/", "a+b c"},
      {"/?tokens=1&tok=2", "/", std::nullopt},
      {"/?token", "/", ""},
      {"/100%/%zz%4", "/100%/%zz%4", std::nullopt},
      {"/ipc?%74oken=t", "/ipc", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Target t = parse_target(c.target);
    EXPECT_EQ(t.path, c.path);
    // Compares optionals, so "/?token" with its empty token differs from a target without one.
    EXPECT_EQ(t.token, c.token);
  }
}

}  // namespace
}  // namespace gate::loopback
