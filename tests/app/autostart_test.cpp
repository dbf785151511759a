// Start at login through the XDG autostart entry, in a temporary config home.
#include <gtest/gtest.h>

#include <string>

#include "platform/autostart.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, ReservedCharactersAreQuotedAndEscaped) {
  struct Case {
    std::string path;
    std::string value;  // as it stands in the file
  };
  const std::vector<Case> cases = {
      {"/usr/bin/gate-station", "/usr/bin/gate-station"},
      {"/opt/my gate/gate-station", "\"/opt/my gate/gate-station\""},
      {"/opt/100%/gate-station", "/opt/100%%/gate-station"},
      {"/opt/a\\b/gate-station", "\"/opt/a\\\\\\\\b/gate-station\""},
      {"/opt/$HOME/gate-station", "\"/opt/\\\\$HOME/gate-station\""},
      {"/opt/\"q\"/gate-station", "\"/opt/\\\\\"q\\\\\"/gate-station\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.value) << c.path;
}

class Autostart : public ::testing::Test {
 protected:
  Autostart() { env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").c_str()); }
  fs::path entry() const { return dir_.path() / "config" / "autostart" / "id.velastor.gate-desktop.desktop"; }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(Autostart, RegistersOnceAndRecognisesItsOwnEntry) {
  XdgAutostart autostart("id.velastor.gate-desktop", fs::path("/opt/gate station/gate-station"));
  EXPECT_EQ(autostart.is_registered(), false);
  ASSERT_TRUE(autostart.register_at_login());
  const std::string text = read_text(entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/gate station/gate-station\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_EQ(autostart.is_registered(), true);

  // An entry for an executable that moved is not this station's.
  XdgAutostart moved("id.velastor.gate-desktop", fs::path("/usr/local/bin/gate-station"));
  EXPECT_EQ(moved.is_registered(), false);
  ASSERT_TRUE(moved.register_at_login());
  EXPECT_EQ(moved.is_registered(), true);
  EXPECT_EQ(autostart.is_registered(), false);
}

TEST_F(Autostart, ConfigHomeFallsBackToDotConfigInHome) {
  env_.set("XDG_CONFIG_HOME", "relative/config");
  env_.set("HOME", dir_.path().c_str());
  XdgAutostart autostart("id.velastor.gate-desktop", fs::path("/usr/bin/gate-station"));
  EXPECT_EQ(autostart.entry_path(), dir_.path() / ".config" / "autostart" / "id.velastor.gate-desktop.desktop");
  env_.set("HOME", nullptr);
  EXPECT_FALSE(autostart.entry_path());
}

TEST_F(Autostart, FailuresNameTheirCause) {
  write_text(dir_.path() / "config" / "autostart", "a file where the folder belongs");
  XdgAutostart blocked("id.velastor.gate-desktop", fs::path("/usr/bin/gate-station"));
  const auto st = blocked.register_at_login();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("autostart"), std::string::npos) << st.error();

  XdgAutostart unknown("id.velastor.gate-desktop", fail("executable unknown"));
  EXPECT_EQ(unknown.is_registered().error(), "executable unknown");
  EXPECT_EQ(unknown.register_at_login().error(), "executable unknown");
}

}  // namespace
}  // namespace gate::test
