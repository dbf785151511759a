#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/data_protection.hpp"
#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(DataProtection, RoundTripCreatesPrivateKeyOnFirstUse) {
  TempDir dir;
  const auto key = dir / "cfg" / "id.velastor.gate-desktop" / "credential.key";
  const std::string secrets[] = {"", " ", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n",
                                 std::string("nul\0inside", 10), "\u00fcber geheim", std::string(100000, 'k')};
  for (const auto& secret : secrets) {
    auto sealed = protect_secret(secret, key);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("protected:v1:"));
    EXPECT_TRUE(is_protected_text(*sealed));
    if (secret.size() > 3) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    auto opened = unprotect_secret(*sealed, key);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, secret);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A fresh nonce each time: the same secret never seals to the same text.
  EXPECT_NE(*protect_secret("same", key), *protect_secret("same", key));
}

TEST(DataProtection, RefusesWhatItCannotOpen) {
  TempDir dir;
  const auto key = dir / "credential.key";
  const auto other_key = dir / "other.key";
  const auto sealed = *protect_secret("passphrase", key);

  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string text;
    fs::path key;
  };
  const Case cases[] = {
      {sealed, other_key},                 // no key file at all
      {flipped, key},                      // tampered
      {"protected:v1:", key},              // empty body
      {"protected:v1:AAAA", key},          // too short for nonce and tag
      {"protected:v1:!!!!", key},          // not base64
      {"protected:v1:" + std::string(5, 'A'), key},
      {"passphrase", key},                 // plain text is not a sealed text
  };
  for (const auto& c : cases) {
    auto opened = unprotect_secret(c.text, c.key);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().find("passphrase"), std::string::npos) << "failure echoes the secret";
  }

  // Sealed under another user's key: refused.
  ASSERT_TRUE(protect_secret("x", other_key));
  EXPECT_FALSE(unprotect_secret(sealed, other_key));

  // A damaged key file is refused, not used.
  write_text(dir / "short.key", "too short");
  EXPECT_FALSE(protect_secret("x", dir / "short.key"));
  EXPECT_FALSE(unprotect_secret(sealed, dir / "short.key"));
}

// The key file is read like the other files of the data directory: a FIFO
// or a device in its place fails at once (a start that decrypts the stored
// credentials must not wait for a writer), and a long file is not read whole.
TEST(DataProtection, KeyThatIsNoRegularFileFailsAtOnce) {
  TempDir dir;
  const auto sealed = *protect_secret("passphrase", dir / "credential.key");
  test::make_fifo(dir / "fifo.key");
  test::link_to_dev_zero(dir / "zero.key");
  write_text(dir / "long.key", std::string(1 << 20, 'k'));
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"fifo.key", "kunci kredensial tidak dapat dibaca: not a regular file"},
      {"zero.key", "kunci kredensial tidak dapat dibaca: not a regular file"},
      {"long.key", "kunci kredensial rusak (ukuran tidak sesuai)."},
  };
  test::FifoRescuer rescuer(dir / "fifo.key");
  for (const auto& c : cases) {
    auto opened = unprotect_secret(sealed, dir / c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.text) << c.name;
    EXPECT_FALSE(protect_secret("x", dir / c.name)) << c.name;
  }
  EXPECT_FALSE(rescuer.rescued()) << "the key's open waited for a writer";
}

TEST(DataProtection, DefaultKeyPathAndOverride) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(protection_key_path()->string(), "/cfg/id.velastor.gate-desktop/credential.key");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(protection_key_path()->string(), "/home/u/.config/id.velastor.gate-desktop/credential.key");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(protection_key_path());
  override_protection_key_path(fs::path("/elsewhere/k"));
  EXPECT_EQ(protection_key_path()->string(), "/elsewhere/k");
  override_protection_key_path(std::nullopt);
  EXPECT_FALSE(protection_key_path());
}

// Two processes sealing at the same moment end up with one key.
TEST(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir dir;
  const auto key = dir / "k" / "credential.key";
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto sealed = protect_secret("s" + std::to_string(i), key);
      if (!sealed) std::_Exit(2);
      write_text(dir / ("sealed" + std::to_string(i)), *sealed);
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 4; ++i) {
    auto opened = unprotect_secret(read_text(dir / ("sealed" + std::to_string(i))), key);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, "s" + std::to_string(i));
  }
}

}  // namespace
}  // namespace gate
