// The station's desktop window on a private X display (Xvfb): the page comes
// from the station's own scheme, the window's message channel reaches the
// bridge and the capability, the page's policy and the navigation rule hold,
// events reach the page it registered for, a second start leaves the
// window running, closing the window is an orderly exit, and the page's
// storage survives a restart. The window's libraries come with its module,
// loaded only for the window; without the module or a usable display the
// station serves over loopback instead.
//
// What the page finds is read through a script that test builds run in the
// page once it has loaded (GATE_TEST_WINDOW_PROBE); it prints its JSON
// result as the line "window probe: <json>".
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/common/hang_bound.hpp"
#include "support/common/temp_dir.hpp"
#include "support/display/xvfb.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/station/station.hpp"

namespace gate::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Calls over the window's own channel (the page's transport is left alone),
// the policy's refusals, and last a navigation elsewhere, which must leave
// the page where it is.
constexpr const char* kProbe = R"JS(
const channel = window.webkit.messageHandlers.gate;
const call = async (cmd, args) => JSON.parse(await channel.postMessage(JSON.stringify({ id: 0, cmd, args: args || {} })));
const violation = (make) => new Promise((resolve) => {
  const seen = (e) => { document.removeEventListener("securitypolicyviolation", seen); resolve(e.effectiveDirective); };
  document.addEventListener("securitypolicyviolation", seen);
  make();
});
const out = { href: location.href, origin: location.origin };
out.stored = localStorage.getItem("probe-run");
localStorage.setItem("probe-run", String(Date.now()));
out.config = await call("get_gate_config");
out.close = await call("plugin:window|close", { label: "main" });
out.unknown = await call("no_such_command");
out.before = await call("plugin:window|is_fullscreen", { label: "main" });
out.set = await call("plugin:window|set_fullscreen", { label: "main", value: true });
out.after = await call("plugin:window|is_fullscreen", { label: "main" });
await call("plugin:window|set_fullscreen", { label: "main", value: false });
out.remoteImage = await violation(() => { const i = new Image(); i.src = "http://127.0.0.1:9/x.png"; });
out.frame = await violation(() => { const f = document.createElement("iframe"); f.src = location.origin + "/"; document.body.appendChild(f); });
out.fontLoaded = (await document.fonts.load("600 16px Sora")).length > 0;
await call("detect_disk_sources");
// Events reach the page through its own hook once it registered for them.
if (!window.__gateIpc) {
  await new Promise((resolve) => {
    let hook;
    Object.defineProperty(window, "__gateIpc", {
      configurable: true,
      get: () => hook,
      set: (value) => { Object.defineProperty(window, "__gateIpc", { value, writable: true, configurable: true }); hook = value; resolve(); },
    });
  });
}
// The first run waits for a disk to appear; a run after a restart does not.
if (out.stored === null) {
  const page = window.__gateIpc.event;
  out.diskEvent = await new Promise((resolve) => {
    window.__gateIpc.event = (name, payload) => {
      if (name === "access-sync://disk") resolve(typeof payload === "string" ? JSON.parse(payload) : payload);
      page(name, payload);
    };
    call("plugin:event|listen", { event: "access-sync://disk", target: { kind: "Any" }, handler: 999 })
      // The one card read of this run tells the test (through the scan line
      // of the diagnostics log) that the page listens: the disk may appear.
      .then(() => call("evaluate_credential", { value: "PROBE-LISTENS", credentialType: "unknown" }));
  });
}
location.href = "https://example.org/";
await new Promise((r) => setTimeout(r, 1500));
out.afterNavigation = location.href;
return out;
)JS";

class StationWindow : public ::testing::Test {
 protected:
  StationWindow() {
    write_text(probe_.path() / "probe.js", kProbe);
    fs::create_directories(drives());
    home_.env["GATE_EXTRA_DRIVE_ROOTS"] = drives().string();
    home_.env["DISPLAY"] = display_.name();
    home_.env["GATE_TEST_WINDOW_PROBE"] = (probe_.path() / "probe.js").string();
    // Rendering without a GPU on the private display.
    home_.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    home_.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  }

  // Starts the station with the window and returns what the probe found;
  // `while_probing` runs once the window is shown.
  json start_and_probe(std::optional<Station>& station, const std::function<void()>& while_probing = {}) {
    station.emplace(Station::start(home_));
    EXPECT_TRUE(display_.wait_for_window("Gate Velastor", test::kHangBound)) << station->err();
    if (while_probing) while_probing();
    std::string line;
    const bool probed = eventually(
        [&] {
          const std::string out = station->out();
          const auto at = out.find("window probe");
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          line = out.substr(at, out.find('\n', at) - at);
          return true;
        },
        // A policy refusal or a disk event the page never sees ends here.
        2 * test::kHangBound);
    EXPECT_TRUE(probed) << station->out() << station->err();
    const std::string prefix = "window probe: ";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (!line.starts_with(prefix)) return json();
    return json::parse(line.substr(prefix.size()));
  }

  // Closes the window as the operator does and checks the orderly exit.
  void close_window(Station& station) {
    ASSERT_TRUE(display_.close_window("Gate Velastor"));
    EXPECT_EQ(station.wait_exit(test::kHangBound), 0) << station.err();
    EXPECT_EQ(read_text(home_.sync_dir() / "clean-exit"), "clean\n");
    const std::string quiet = "pid " + std::to_string(station.pid()) + " keluar dengan wajar; pengawas selesai";
    EXPECT_TRUE(eventually([&] {
      for (const auto& m : watchdog_log_messages(home_)) {
        if (m == quiet) return true;
      }
      return false;
    }));
  }

  std::filesystem::path drives() const { return probe_.path() / "drives"; }

  TempDir probe_;
  XvfbDisplay display_;
  StationHome home_;
  ProcessSweeper sweeper_;  // declared last: ends the processes before the display goes
};

TEST_F(StationWindow, ThePageTalksThroughTheWindowAndClosingItEndsTheStationInOrder) {
  std::optional<Station> station;
  // A disk that appears while the page listens is announced to it.
  const json found = start_and_probe(station, [&] {
    const fs::path log = home_.sync_dir() / "logs" / "diagnostics.jsonl";
    EXPECT_TRUE(eventually([&] { return fs::exists(log) && read_text(log).find(R"("stage":"scan")") != std::string::npos; },
                           2 * test::kHangBound))
        << "the page never said it listens";
    SnapshotRepo::init(drives() / "access-sync.git", true).commit(render_snapshot(small_snapshot()));
  });
  ASSERT_TRUE(found.is_object());

  // The window came with its module, loaded at run time.
  const auto window_libraries = window_libraries_mapped(station->pid());
  for (const std::string name : {"gate-station-window.so", "libwebkit2gtk-4.1.so", "libgtk-3.so"}) {
    EXPECT_TRUE(std::any_of(window_libraries.begin(), window_libraries.end(),
                            [&](const std::string& file) { return file.find("/" + name) != std::string::npos; }))
        << name;
  }

  EXPECT_EQ(found["href"], "gate://station/index.html");
  EXPECT_EQ(found["origin"], "gate://station");
  EXPECT_TRUE(found["stored"].is_null());
  EXPECT_EQ(found["config"]["ok"], true) << found["config"];
  EXPECT_EQ(found["config"]["value"]["device_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(found["close"], (json{{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(found["unknown"], (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(found["before"], (json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(found["set"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(found["after"], (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(found["remoteImage"], "img-src");
  EXPECT_EQ(found["frame"], "frame-src");
  EXPECT_EQ(found["fontLoaded"], true);
  EXPECT_EQ(found["afterNavigation"], "gate://station/index.html");
  ASSERT_TRUE(found["diskEvent"].is_array()) << found["diskEvent"];
  ASSERT_EQ(found["diskEvent"].size(), 1u);
  EXPECT_EQ(found["diskEvent"][0]["path"], (drives() / "access-sync.git").string());

  // A second start hands over to this one (its window comes to the front)
  // and ends; the window stays.
  Station second = Station::start(home_);
  EXPECT_EQ(second.wait_exit(test::kHangBound), 0) << second.err();
  EXPECT_NE(second.out().find("already running"), std::string::npos) << second.out();
  EXPECT_TRUE(process_alive(station->pid()));

  close_window(*station);

  // The page's origin and its storage are the same after a restart.
  std::optional<Station> again;
  const json next = start_and_probe(again);
  ASSERT_TRUE(next.is_object());
  EXPECT_TRUE(next["stored"].is_string()) << next;
  EXPECT_EQ(next["origin"], "gate://station");
  close_window(*again);
}

// A station asked for a window that it cannot show serves over loopback and
// says why: its window module is missing (a copy of the executable alone),
// or the display cannot be opened.
TEST(StationWithoutWindow, ServesOverLoopbackAndSaysWhy) {
  TempDir lone;
  const fs::path copy = lone.path() / "gate-station";
  std::error_code linked;
  fs::create_hard_link(station_executable(), copy, linked);
  if (linked) fs::copy_file(station_executable(), copy);
  struct Case {
    fs::path executable;
    std::string display, why;
  };
  const Case cases[] = {
      {copy, ":0", "modul jendela gate-station-window.so tidak ditemukan (dicari di " + (lone.path() / "gate-station-window.so").string()},
      {station_executable(), ":4242", "layar :4242 tidak dapat dibuka"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    StationHome home;
    ProcessSweeper sweeper;
    Station station = Station::start_program(c.executable, home, {}, {{"DISPLAY", c.display}});
    EXPECT_TRUE(eventually([&] { return station.out().find("Operator UI: http://127.0.0.1:") != std::string::npos; },
                           test::kHangBound))
        << station.out() << station.err();
    EXPECT_NE(station.err().find("jendela tidak dapat dibuka (" + c.why), std::string::npos) << station.err();
    station.signal(SIGTERM);
    EXPECT_EQ(station.wait_exit(test::kHangBound), 0) << station.err();
  }
}

}  // namespace
}  // namespace gate::test
