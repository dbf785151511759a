// The facility commands the page may call, over the loopback transport as
// the station serves them: the capability decides what may run at all, the
// event registrations, the window's full-screen switch (a browser page is
// no window), and the open facility's scope with its argument vectors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/open_facility.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"
#include "wire_station.hpp"
#include "support/common/hang_bound.hpp"

namespace gate::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct CallCase {
  std::string cmd;
  // Sent as they stand, even for a command that must be refused before its arguments matter.
  json args;
  // The value of a success, or the exact rejection text.
  std::optional<json> value;
  // Read only when value is empty. An engaged value marks a success, and the success cases leave
  // this text blank.
  std::string error;
};

// The name passes up to three stages: the capability, the facility that serves it, and the
// decoding of its arguments. The wording of each error shows which stage gave the answer.
TEST(Facilities, EveryFacilityCallIsCheckedAgainstTheCapability) {
  WireStation w(Through::Shell);
  const std::string fullscreen_refused =
      "Layar penuh hanya dapat diatur di jendela stasiun; di browser gunakan tombol layar penuh browser (F11).";
  // Names are matched exactly. A trailing space makes plugin:window|is_fullscreen a name that is
  // not granted, and the error repeats it whole, hence the two spaces. "Plugin:" with a capital is
  // no facility name, so it is looked up among the application commands and answered with "not
  // found".
  const std::vector<CallCase> cases = {
      // Not granted: refused whatever the facility, nothing runs.
      {"plugin:window|close", {{"label", "main"}}, std::nullopt, "Command plugin:window|close not allowed by ACL"},
      {"plugin:shell|execute", {{"program", "sh"}}, std::nullopt, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:fs|read_text_file", {{"path", "/etc/passwd"}}, std::nullopt,
       "Command plugin:fs|read_text_file not allowed by ACL"},
      {"plugin:window", json::object(), std::nullopt, "Command plugin:window not allowed by ACL"},
      {"plugin:window|is_fullscreen ", json::object(), std::nullopt,
       "Command plugin:window|is_fullscreen  not allowed by ACL"},
      // Application commands are never looked up in the capability.
      {"get_data_dir_path", json::object(), json((w.sync_dir()).string()), ""},
      {"Plugin:window|close", json::object(), std::nullopt, "Command Plugin:window|close not found"},
      // Granted and served here.
      {"plugin:window|is_fullscreen", {{"label", "main"}}, json(false), ""},
      {"plugin:window|set_fullscreen", {{"label", "main"}, {"value", true}}, std::nullopt, fullscreen_refused},
      {"plugin:window|set_fullscreen", {{"label", "main"}}, std::nullopt,
       "invalid args `value` for command `plugin:window|set_fullscreen`: expected true or false"},
      {"plugin:event|listen", {{"event", "access sync"}, {"handler", 1}}, std::nullopt,
       "invalid args `event` for command `plugin:event|listen`: an event name holds only letters, digits, "
       "'-', '/', ':' and '_'"},
      // Granted, but nothing of the station offers them.
      {"plugin:store|get", {{"key", "gate-auto-record"}}, std::nullopt,
       "Perintah plugin:store|get tidak tersedia di stasiun ini."},
      {"plugin:updater|check", json::object(), std::nullopt,
       "Perintah plugin:updater|check tidak tersedia di stasiun ini."},
      {"plugin:menu|new", json::object(), std::nullopt, "Perintah plugin:menu|new tidak tersedia di stasiun ini."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto r = w.client->invoke(c.cmd, c.args);
    ASSERT_EQ(r.status, 200) << r.body;
    // This asks whether a value is expected, not whether it is true: the is_fullscreen case
    // expects json(false) and still takes this branch.
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.body;
      EXPECT_EQ(r.value(), *c.value);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The refused shell call and the others must not have reached the opener, whose launches are
  // recorded here.
  EXPECT_TRUE(w.opened.empty());
}

// Registrations are ended by event name and number together. The test keeps two for one event and
// one for another, so that an ending which looks at just one of the two would show.
TEST(Facilities, EventRegistrationsAreNumberedAndEndOneByOne) {
  WireStation w(Through::Shell);
  auto& c = *w.client;
  const json any = {{"kind", "Any"}};
  const auto first = c.invoke("plugin:event|listen", {{"event", "access-sync://status"}, {"target", any}, {"handler", 7}});
  const auto second = c.invoke("plugin:event|listen", {{"event", "access-sync://status"}, {"target", any}, {"handler", 8}});
  // Registered without a target, which is accepted as well.
  const auto other = c.invoke("plugin:event|listen", {{"event", "access-sync://disk"}, {"handler", 9}});
  ASSERT_TRUE(first.ok() && second.ok() && other.ok()) << first.body << second.body << other.body;
  EXPECT_LT(first.value().get<std::uint64_t>(), second.value().get<std::uint64_t>());
  // Numbers are not counted separately per event, so a number also tells registrations of
  // different events apart.
  EXPECT_NE(other.value(), first.value());

  // A registration of one event ends only that one.
  EXPECT_TRUE(c.invoke("plugin:event|unlisten", {{"event", "access-sync://status"}, {"eventId", first.value()}}).ok());
  // The second registration for this event remains, so the event still has a listener.
  EXPECT_TRUE(w.commands->has_listener("access-sync://status"));
  // The number belongs to a status registration but is sent with the disk event. The call succeeds
  // and ends nothing: the disk listener is still there, and the status one is ended by the next
  // call, which names the right event.
  EXPECT_TRUE(c.invoke("plugin:event|unlisten", {{"event", "access-sync://disk"}, {"eventId", second.value()}}).ok());
  EXPECT_TRUE(w.commands->has_listener("access-sync://disk"));
  EXPECT_TRUE(c.invoke("plugin:event|unlisten", {{"event", "access-sync://status"}, {"eventId", second.value()}}).ok());
  EXPECT_FALSE(w.commands->has_listener("access-sync://status"));
  EXPECT_FALSE(w.commands->has_listener("access-sync://progress"));

  EXPECT_EQ(c.invoke("plugin:event|unlisten", {{"event", "access-sync://disk"}}).error(),
            "invalid args `eventId` for command `plugin:event|unlisten`: expected a registration number");
  w.commands->clear_listeners();
  // The disk registration had lasted until the clearing, since the call without a number was
  // rejected.
  EXPECT_FALSE(w.commands->has_listener("access-sync://disk"));
}

TEST(Facilities, OpenAdmitsAddressesAndOnlyTheLastExportFolder) {
  WireStation w(Through::Shell);
  auto& c = *w.client;
  const auto open = [&](const std::string& path) { return c.invoke("plugin:shell|open", {{"path", path}}); };
  // The folder the export is expected to write to. It is first tried before an export exists, to
  // show that the export is what admits it.
  const fs::path desktop = w.s.dir / "Desktop";

  // Before any export the folder is a local path like any other.
  EXPECT_EQ(open(desktop.string()).error(), "Alamat ini tidak boleh dibuka dari stasiun: " + desktop.string());

  const auto scan = c.invoke("evaluate_credential", {{"value", "RFID-0001"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(scan.ok()) << scan.body;
  // The scan id ties the recorded action to the scan just evaluated, so the export below has
  // attendance to write.
  ASSERT_TRUE(c.invoke("record_attendance", {{"scanId", scan.value()["scan_id"]}, {"action", "check_in"}}).ok());
  const auto exported = c.invoke("export_attendance");
  ASSERT_TRUE(exported.ok()) << exported.body;
  const std::string folder = exported.value()["folder"];
  // The cases below rely on this being the very path refused above. Otherwise its later admission
  // would prove nothing about the export.
  ASSERT_EQ(fs::path(folder), desktop);

  struct Case {
    std::string path;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {folder, true},
      {"https://example.org/jadwal", true},
      {"http://a1", true},
      {"mailto:panitia@example.org", true},
      {"tel:081234567", true},
      {"tel:+6281234567", false},  // a word character must follow the prefix
      {"https://a", false},        // and at least one more character
      {"https://", false},
      {"https://-example.org", false},
      {"HTTPS://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {folder + "/", false},
      {exported.value()["scans_path"], false},
      {(desktop.parent_path()).string(), false},
      {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // Declared outside the block so that the lock ends before the request. Held across the call,
    // it would block whoever records the launch while this thread waits for the answer.
    std::size_t before;
    {
      std::lock_guard lock(w.opened_mutex);
      before = w.opened.size();
    }
    const auto r = open(k.path);
    std::lock_guard lock(w.opened_mutex);
    if (k.admitted) {
      EXPECT_TRUE(r.ok()) << r.body;
      // Exactly one launch for one call. The assertion also guards back(), which is undefined on
      // an empty vector.
      ASSERT_EQ(w.opened.size(), before + 1);
      // The address follows the program name as one unchanged argument.
      EXPECT_EQ(w.opened.back(), (std::vector<std::string>{"xdg-open", k.path}));
    } else {
      EXPECT_EQ(r.error(), "Alamat ini tidak boleh dibuka dari stasiun: " + k.path);
      EXPECT_EQ(w.opened.size(), before);
    }
  }
  // Naming a program to open with is never admitted.
  EXPECT_EQ(c.invoke("plugin:shell|open", {{"path", "https://example.org"}, {"with", "firefox"}}).error(),
            "Program pembuka tidak dapat dipilih di stasiun ini.");
}

TEST(Facilities, TheDesktopOpenerGetsOneArgumentVectorAndNoShell) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path record = dir / "argv.txt";
  // The script writes its arguments one per line to a temporary name and then renames the file.
  // The rename is atomic within the directory, so the waiting loop below cannot find a
  // half-written record.
  write_text(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record.string() + ".tmp\nmv " +
                                   record.string() + ".tmp " + record.string() + "\n");
  // Without the execute permission the PATH lookup would pass over the script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  EnvGuard env;
  // The test's directory comes first, so its xdg-open is found before an installed one. The system
  // directories stay because the script needs mv.
  env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  const fs::path marker = dir / "ran";
  // A shell would run touch through the semicolon or through the substitution and create the
  // marker. The spaces would also split the text into several arguments.
  const std::string hostile = "https://example.org/a b;touch " + marker.string() + " $(touch " + marker.string() + ")";
  ASSERT_TRUE(launch_desktop_opener({"xdg-open", hostile}));
  const auto deadline = std::chrono::steady_clock::now() + test::kHangBound;
  // A successful launch does not mean that the program has finished, so the record is awaited. If
  // it never comes, the loop ends at the bound and the comparison below fails.
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One line holding the whole text proves a single argument; a split one would give several
  // lines.
  EXPECT_EQ(read_text(record), hostile + "\n");
  EXPECT_FALSE(fs::exists(marker));

  // A directory that does not exist, so the lookup of xdg-open finds nothing.
  env.set("PATH", (dir / "nothing").c_str());
  const auto missing = launch_desktop_opener({"xdg-open", "https://example.org"});
  ASSERT_FALSE(missing);
  // A program that cannot be started is reported to the caller with the system's text for ENOENT,
  // although its run is not waited for.
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()).message());
}

}  // namespace
}  // namespace gate::test
