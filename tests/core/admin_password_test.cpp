#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/admin_password.hpp"
#include "platform/crypto.hpp"

namespace gate {
namespace {

class AdminPasswordTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("GATE_ADMIN_PASSWORD_SHA256"); }
  static void expect(const std::string& digest) { ::setenv("GATE_ADMIN_PASSWORD_SHA256", digest.c_str(), 1); }
};

TEST_F(AdminPasswordTest, ComparesDigestOfTrimmedPassword) {
  expect(sha256_hex("Rahasia 2024"));
  struct Case {
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"Rahasia 2024", true},
      {"  Rahasia 2024\t\r\n", true},
      {"\u00a0\u3000Rahasia 2024\u2029", true},
      {"rahasia 2024", false},
      {"Rahasia  2024", false},
      {"Rahasia2024", false},
      {"", false},
      {"   ", false},
      {sha256_hex("Rahasia 2024"), false},  // the digest itself is not the password
  };
  for (const auto& c : cases) EXPECT_EQ(verify_admin_password(c.input), c.ok) << c.input;
}

TEST_F(AdminPasswordTest, EdgeDigests) {
  expect(sha256_hex(""));
  EXPECT_TRUE(verify_admin_password(""));
  EXPECT_TRUE(verify_admin_password(" \n "));
  EXPECT_FALSE(verify_admin_password("x"));

  // Non-ASCII passwords are hashed as their UTF-8 bytes.
  expect("f889ed5e2e986ccc9ef6a78e453ed95894c92732de18e617551684fe69d150fd");  // printf %s "kata sandi ü" | sha256sum
  EXPECT_TRUE(verify_admin_password("kata sandi \u00fc"));
  EXPECT_FALSE(verify_admin_password("kata sandi u"));

  // An upper-case digest never matches.
  std::string upper = sha256_hex("Rahasia");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect(upper);
  EXPECT_FALSE(verify_admin_password("Rahasia"));

  // Digests of another length never match either.
  expect(sha256_hex("Rahasia").substr(0, 63));
  EXPECT_FALSE(verify_admin_password("Rahasia"));
}

TEST_F(AdminPasswordTest, EnvironmentIsReadAtEachCall) {
  expect(sha256_hex("satu"));
  EXPECT_TRUE(verify_admin_password("satu"));
  expect(sha256_hex("dua"));
  EXPECT_FALSE(verify_admin_password("satu"));
  EXPECT_TRUE(verify_admin_password("dua"));
  EXPECT_TRUE(admin_password_configured());
}

TEST_F(AdminPasswordTest, NothingConfiguredRefusesEverything) {
  if (std::string(GATE_ADMIN_PASSWORD_SHA256).size() > 0) GTEST_SKIP() << "this build sets a digest";
  ::unsetenv("GATE_ADMIN_PASSWORD_SHA256");
  EXPECT_FALSE(admin_password_configured());
  EXPECT_EQ(admin_password_digest(), "");
  for (const char* input : {"", " ", "admin", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}) {
    EXPECT_FALSE(verify_admin_password(input)) << input;
  }
  ::setenv("GATE_ADMIN_PASSWORD_SHA256", "", 1);  // set but empty: still nothing configured
  EXPECT_FALSE(admin_password_configured());
  EXPECT_FALSE(verify_admin_password(""));
}

}  // namespace
}  // namespace gate
