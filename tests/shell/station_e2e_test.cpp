// The gate-station executable end to end over its loopback transport, as a
// browser on the same machine meets it: the first start on an empty home, a
// provisioned start whose snapshot comes from the clone, provisioning
// through set_gate_config followed by the sync pass that activates, and the
// three events on /events. Each test runs the real process in a private
// home and ends every process it led to.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decision/roster.hpp"
#include "platform/fs.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"
#include "state/sync_state.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;


// Tests prepare home_ first (environment, configuration, repositories), then call start(), talk
// through client_ and finish with stop(). What the process reads at its start, such as home_.env,
// has no effect on it when changed later.
class StationOverLoopback : public ::testing::Test {
 protected:
  // Starts `gate-station --headless` and connects once it printed its line.
  void start() {
    station_.emplace(Station::start(home_, {"--headless"}));
    // Also ends when the process has died, so a crash at start is reported at once with its output
    // instead of after 60 seconds.
    ASSERT_TRUE(eventually(
        [&] { return parse_operator_line(station_->out()).has_value() || !process_alive(station_->pid()); },
        seconds(60)));
    // A fatal failure only leaves start(), not the test that called it. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null client_.
    ASSERT_TRUE(parse_operator_line(station_->out())) << station_->out() << station_->err();
    address_ = *parse_operator_line(station_->out());
    client_ = std::make_unique<LoopbackClient>(address_.port, address_.token);
  }

  // SIGTERM: an orderly exit with the clean-exit marker.
  void stop() {
    // From here on client_ is null, so whatever a test wants to ask the station has to come before
    // stop().
    client_.reset();
    station_->signal(SIGTERM);
    EXPECT_EQ(station_->wait_exit(seconds(30)), 0) << station_->err();
    // Read after the process has exited, so the marker is in its final state and cannot still be
    // on its way.
    EXPECT_EQ(read_text(home_.sync_dir() / "clean-exit"), "clean\n");
  }

  // The messages of the diagnostics log, oldest first.
  std::vector<std::string> log_messages() {
    const auto page = client_->invoke("get_diagnostic_log", {{"limit", 1000}});
    EXPECT_TRUE(page.ok()) << page.body;
    std::vector<std::string> out;
    for (const auto& e : page.value()["entries"]) out.push_back(e["message"]);
    // The command answers with the newest entry first. Tests that compare the order of messages
    // rely on this reversal.
    std::reverse(out.begin(), out.end());
    return out;
  }

  // A configuration for gate G1 whose repository is `origin` (a local
  // repository, which the station takes only when told to).
  void write_config(const fs::path& origin) {
    home_.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
    write_text(home_.sync_dir() / "config.json",
               json{{"repositoryUrl", "file://" + origin.string()},
                    {"repositoryMirrors", json::array()},
                    {"gateId", "G1"},
                    {"deviceId", "dev-e2e"},
                    {"telemetryEnabled", false},
                    {"attendanceSyncEnabled", false}}
                   .dump());
  }

  // A station provisioned for G1 whose clone has `files` checked out as the
  // active commit (also the origin's); returns that commit.
  std::string provision_with_clone(const SnapshotFiles& files) {
    // The files are committed to the origin and to the clone separately. No sync pass is needed to
    // fill the clone, so a start can load its snapshot from disk straight away.
    SnapshotRepo::init(home_.output_dir() / "origin.git", true).commit(files);
    SnapshotRepo clone = SnapshotRepo::init(home_.sync_dir() / "repository");
    const std::string head = clone.commit(files);
    // Fills the working tree with the committed files, which a test can then change to see them
    // put back.
    clone.checkout(head);
    write_config(home_.output_dir() / "origin.git");
    SyncState state;
    // Must name a commit that the clone holds, and the gate below must be the gateId of the
    // configuration. The start-up is expected to serve this commit and to log this revision.
    state.active_commit = head;
    state.active_revision = "rev-0001";
    state.active_gate_id = "G1";
    write_text(home_.sync_dir() / "sync-state.json", encode_sync_state(state));
    return head;
  }

  StationHome home_;
  // Empty until start(), so a test can finish preparing home_ before any process sees it.
  std::optional<Station> station_;
  OperatorAddress address_;
  std::unique_ptr<LoopbackClient> client_;
  ProcessSweeper sweeper_;  // declared last: ends the processes before the home goes
};

TEST_F(StationOverLoopback, FirstStartOnAnEmptyHomeServesAFailClosedStation) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string out = station_->out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // The operator's page, then the start-up as it happened.
  const auto page = client_->raw({"GET", "/", "", {{"Authorization", "Bearer " + address_.token}}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);

  const auto config = client_->invoke("get_gate_config");
  ASSERT_TRUE(config.ok()) << config.body;
  EXPECT_TRUE(config.value()["gate_id"].is_null());
  EXPECT_EQ(config.value()["provisioned"], false);
  // The identity is made by the station on its first start, so it is read back here and built into
  // the expected log lines.
  const std::string device = config.value()["device_id"];
  EXPECT_EQ(device.size(), 36u);

  const std::string sync_dir = home_.sync_dir().string();
  const std::vector<std::string> expected = {
      "Log diagnostik aktif di " + sync_dir + "/logs/diagnostics.jsonl",
      "libgit2 siap — validasi kepemilikan repository dinonaktifkan (dukungan disk FAT/exFAT).",
      "Perangkat ini diberi identitas device=Some(\"" + device +
          "\") — beberapa perangkat dapat melayani satu gate, dan ini yang membedakannya.",
      "Konfigurasi dimuat — gate=None device=Some(\"" + device + "\") url=" +
          config.value()["repository_url"].get<std::string>() + " interval=60s skemaDidukung=[1]",
      "Gate belum diprovisioning; gate fail-closed sampai administrator mengisi ID gate.",
      "Direktori access-sync: " + sync_dir,
      "Autostart terdaftar — aplikasi ikut berjalan saat login.",
  };
  auto messages = log_messages();
  std::vector<std::string> startup;
  // Keeps only the expected messages, in log order. A missing, repeated or reordered one fails the
  // comparison, while other log lines between them do no harm.
  for (const auto& m : messages) {
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) startup.push_back(m);
  }
  EXPECT_EQ(startup, expected);

  // Fail-closed: no gate, no snapshot, no scan gets through.
  const auto status = client_->invoke("get_sync_status");
  ASSERT_TRUE(status.ok()) << status.body;
  EXPECT_EQ(status.value()["scanner_state"], "empty");
  const auto scan = client_->invoke("evaluate_credential", {{"value", "RFID-0001"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(scan.ok()) << scan.body;
  // Not "deny": without a snapshot the station cannot judge the card at all. The scan still gets
  // an id, and the next call shows that this id cannot be used to record attendance.
  EXPECT_EQ(scan.value()["outcome"], "unavailable");
  EXPECT_EQ(scan.value()["denial"]["code"], "E-NO-SNAPSHOT");
  EXPECT_EQ(scan.value()["permitted_action"], "none");
  EXPECT_FALSE(client_->invoke("record_attendance", {{"scanId", scan.value()["scan_id"]}, {"action", "check_in"}}).ok());

  stop();
}

TEST_F(StationOverLoopback, VersionAndAnApplicationContextThatCannotBeBuilt) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out, err;
  };
  // The second case makes the build of the context fail through an environment variable and
  // expects exit status 101, the reason on stderr and no operator line on stdout.
  const std::vector<Case> cases = {
      {{"--version"}, {}, 0, "0.2.0\n", ""},
      {{"--headless"}, {{"GATE_TEST_BREAK_APP_CONTEXT", "no assets"}}, 101, "",
       "gate-station: application context creation failed: test hook: no assets\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Started directly instead of through start(), which would wait for an operator line that
    // these runs never print. Both share home_, so the one check after the loop covers the two of
    // them.
    Station station = Station::start(home_, c.args, c.env);
    EXPECT_EQ(station.wait_exit(seconds(30)), c.status);
    EXPECT_EQ(station.out(), c.out);
    EXPECT_EQ(station.err(), c.err);
  }
  // Neither started the station: no log, no watchdog.
  EXPECT_FALSE(fs::exists(home_.sync_dir()));
}

TEST_F(StationOverLoopback, ProvisionedStartScansAndRecordsAgainstTheClonesSnapshot) {
  (void)provision_with_clone(render_snapshot(small_snapshot()));

  ASSERT_NO_FATAL_FAILURE(start());
  const auto status = client_->invoke("get_sync_status");
  ASSERT_TRUE(status.ok()) << status.body;
  // A missing snapshot would fail every later check without saying why, so the station's own
  // explanation is fetched from the log and put in the failure message.
  if (status.value()["scanner_state"] != "active") {
    const auto messages = log_messages();
    const auto f = std::find_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("Belum ada snapshot aktif"); });
    FAIL() << "no active snapshot: " << (f != messages.end() ? *f : status.body);
  }
  const auto messages = log_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Snapshot aktif dimuat dari disk: revisi rev-0001"),
            messages.end());

  // The blank in front and the newline behind stand for raw reader input. The card must be found
  // as if it had been sent as "RFID-0001".
  const auto first = client_->invoke("evaluate_credential", {{"value", " RFID-0001\n"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(first.ok()) << first.body;
  EXPECT_EQ(first.value()["outcome"], "permit");
  EXPECT_EQ(first.value()["preview"]["name"], "Ani Lestari");
  EXPECT_EQ(first.value()["permitted_action"], "check_in");
  const auto recorded = client_->invoke("record_attendance", {{"scanId", first.value()["scan_id"]}, {"action", "check_in"}});
  ASSERT_TRUE(recorded.ok()) << recorded.body;

  // The same card again: the recorded check_in now counts as prior activity, so the permitted
  // action turns from check_in into check_out.
  const auto second = client_->invoke("evaluate_credential", {{"value", "RFID-0001"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(second.ok()) << second.body;
  EXPECT_EQ(second.value()["prior_activity"]["is_inside"], true);
  EXPECT_EQ(second.value()["permitted_action"], "check_out");
  // A card of another gate's list is refused here.
  const auto other = client_->invoke("evaluate_credential", {{"value", "RFID-0003"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(other.ok()) << other.body;
  EXPECT_EQ(other.value()["outcome"], "deny");
  stop();
}

// The snapshot validated from the active commit is served before the
// start-up has checked the working tree; the check still puts back what was
// changed in the working tree, before the first sync pass, and the photos
// shown meanwhile are the commit's. The test holds sync.lock, which the check
// needs, until it has seen the station serve.
TEST_F(StationOverLoopback, ServesTheValidatedCommitBeforeTheWorkingTreeCheckWhichRepairsAfter) {
  const auto files = render_snapshot(small_snapshot());
  const std::string head = provision_with_clone(files);
  const fs::path tree = home_.sync_dir() / "repository";
  write_text(tree / "acl" / "G1.json", "{}");  // read from here, no card would pass
  write_text(tree / "photos" / "P1.jpg", "someone else");
  write_text(tree / "photos" / "stray.jpg", "x");
  // Taken before the station starts, so the check cannot get the lock first. This makes the order
  // of events certain instead of a matter of timing.
  auto held = FileLock::try_acquire(home_.sync_dir() / "sync.lock");
  ASSERT_TRUE(held);

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string waiting = "sync.lock dipegang proses lain; pemeriksaan working tree clone menunggu.";
  // Once this message is logged, the start-up has reached the check and is waiting for the lock,
  // so the answers below are given while the tree is still altered.
  ASSERT_TRUE(eventually([&] {
    const auto m = log_messages();
    return std::find(m.begin(), m.end(), waiting) != m.end();
  }));
  const auto scan = client_->invoke("evaluate_credential", {{"value", "RFID-0001"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(scan.ok()) << scan.body;
  EXPECT_EQ(scan.value()["outcome"], "permit");
  // Built from the committed bytes, not from the tree, where P1.jpg now reads "someone else". A
  // photo taken from the tree would not match.
  const std::string committed_photo = "data:image/jpeg;base64," + base64_encode(files.bytes("photos/P1.jpg"));
  const auto early_photo = client_->invoke("get_participant_photo", {{"pesertaId", "P1"}});
  ASSERT_TRUE(early_photo.ok()) << early_photo.body;
  EXPECT_EQ(early_photo.value(), committed_photo);
  EXPECT_EQ(read_text(tree / "acl" / "G1.json"), "{}") << "nothing is repaired before the check holds the clone";

  held->release();
  // The open bracket ends the match right after the full commit id and leaves the details that
  // follow free to vary.
  const std::string repaired = "Working tree clone dipulihkan ke commit aktif " + head + " (";
  const std::string first_pass = "Siklus #1 dimulai";
  std::vector<std::string> messages;
  ASSERT_TRUE(eventually([&] {
    messages = log_messages();
    return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(first_pass); });
  }));
  // Returns an iterator into messages, so positions may be compared only while that vector is left
  // unchanged. As the log runs oldest first, a smaller iterator means an earlier message.
  const auto at = [&](const std::string& prefix) {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); });
  };
  ASSERT_NE(at(repaired), messages.end());
  EXPECT_LT(at(repaired), at(first_pass)) << "the first pass waits for the check";
  EXPECT_EQ(read_text(tree / "acl" / "G1.json"), files.bytes("acl/G1.json"));
  EXPECT_EQ(read_text(tree / "photos" / "P1.jpg"), files.bytes("photos/P1.jpg"));
  // The repair does more than restore changed files: a file that the commit does not contain is
  // removed.
  EXPECT_FALSE(fs::exists(tree / "photos" / "stray.jpg"));
  const auto photo = client_->invoke("get_participant_photo", {{"pesertaId", "P1"}});
  ASSERT_TRUE(photo.ok()) << photo.body;
  EXPECT_EQ(photo.value(), committed_photo);
  stop();
}

TEST_F(StationOverLoopback, ProvisioningThenTheSyncPassActivatesWithStatusAndProgressEvents) {
  home_.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
  const fs::path origin_dir = home_.output_dir() / "origin.git";
  SnapshotRepo origin = SnapshotRepo::init(origin_dir, true);
  origin.commit(render_snapshot(small_snapshot()));

  // Starts without a configuration. The origin is prepared beforehand, because the pass begins as
  // soon as the configuration is saved.
  ASSERT_NO_FATAL_FAILURE(start());
  // Connected before the configuration is saved, so the events of the pass cannot be sent before
  // anyone listens.
  EventReader events(address_.port, address_.token);
  ASSERT_TRUE(events.connected());

  const auto saved = client_->invoke("set_gate_config", {{"gateId", "G1"},
                                                         {"gateCode", nullptr},
                                                         {"repositoryUrl", "file://" + origin_dir.string()},
                                                         {"repositoryMirrors", json::array()},
                                                         {"sshPrivateKey", nullptr},
                                                         {"sshKeyPassphrase", nullptr},
                                                         {"pollIntervalSeconds", 60},
                                                         {"deferSync", false}});
  ASSERT_TRUE(saved.ok()) << saved.body;
  EXPECT_EQ(saved.value()["gate_id"], "G1");
  EXPECT_EQ(saved.value()["provisioned"], true);

  // The saved configuration starts one pass; the page follows it by events.
  const auto activated = [&] {
    // Goes through everything received so far on each poll, so an active status that is soon
    // followed by others is still found.
    for (const auto& e : events.events()) {
      if (e.name == "access-sync://status" && e.data["scanner_state"] == "active") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(activated, seconds(90))) << client_->invoke("get_sync_status").body;
  // There is no further wait here: the busy status and the finished progress must have arrived by
  // the time the active status was seen.
  bool busy = false, progress_done = false;
  for (const auto& e : events.events()) {
    if (e.name == "access-sync://status" && e.data["syncing"] == true) busy = true;
    if (e.name == "access-sync://progress" && e.data["done"] == true) progress_done = true;
  }
  EXPECT_TRUE(busy);
  EXPECT_TRUE(progress_done);

  const auto scan = client_->invoke("evaluate_credential", {{"value", "RFID-0001"}, {"credentialType", "rfid"}});
  ASSERT_TRUE(scan.ok()) << scan.body;
  EXPECT_EQ(scan.value()["outcome"], "permit");
  ASSERT_TRUE(client_->invoke("record_attendance", {{"scanId", scan.value()["scan_id"]}, {"action", "check_in"}}).ok());
  stop();
}

TEST_F(StationOverLoopback, ADiskThatAppearsIsAnnouncedOnEvents) {
  const fs::path drives = home_.output_dir() / "drives";
  // The directory exists but is empty when the station starts, and the repository is made only
  // after the reader is connected. What is announced is therefore a disk that appeared during the
  // run.
  fs::create_directories(drives);
  home_.env["GATE_EXTRA_DRIVE_ROOTS"] = drives.string();
  ASSERT_NO_FATAL_FAILURE(start());
  EventReader events(address_.port, address_.token);
  ASSERT_TRUE(events.connected());
  SnapshotRepo disk = SnapshotRepo::init(drives / "access-sync.git", true);
  disk.commit(render_snapshot(small_snapshot()));

  const auto announced = [&] {
    for (const auto& e : events.events()) {
      if (e.name != "access-sync://disk") continue;
      // The data is a list of sources, so the new disk is searched for by path and other drives of
      // the machine do not disturb the test.
      for (const auto& source : e.data) {
        if (source["path"] == (drives / "access-sync.git").string()) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(announced, seconds(40)));
  stop();
}

// The run's token reaches the watchdog and no other program the station
// starts: the desktop opener (and the browser or mail client it hands the
// address to) sees an environment without the transport variables.
TEST_F(StationOverLoopback, TheOpenFacilityStartsItsOpenerWithoutTheToken) {
  const fs::path bin = home_.output_dir() / "bin";
  fs::create_directories(bin);
  const fs::path record = home_.output_dir() / "opener-env.txt";
  // The environment is written under another name and then renamed, so the record appears only
  // when complete and the test cannot read half of it.
  write_text(bin / "xdg-open", "#!/bin/sh\nenv > " + record.string() + ".tmp\nmv " + record.string() + ".tmp " +
                                   record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Put in front so that this xdg-open is found before a real one. The rest of the path stays,
  // because the script itself needs env and mv.
  home_.env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  ASSERT_NO_FATAL_FAILURE(start());
  // The watchdog's pid is looked up in its log further down, so it must have started by then.
  ASSERT_TRUE(wait_for_watchdog_started(home_, 1));

  const auto opened = client_->invoke("plugin:shell|open", {{"path", "https://example.org/"}});
  ASSERT_TRUE(opened.ok()) << opened.body;
  // The command may answer before the opener has finished, so the record is waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "the opener never ran";
  const std::string seen = read_text(record);
  EXPECT_NE(seen.find("HOME=" + home_.home().string() + "\n"), std::string::npos) << "the opener inherits the rest";
  // The prefix rules out the transport variables by name, and the next check rules out the token's
  // value under any other name. The HOME line found before shows that the record really holds an
  // environment.
  EXPECT_EQ(seen.find("GATE_STATION_"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(address_.token), std::string::npos);

  const auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan");
  ASSERT_TRUE(watchdog);
  // Read while the station is still running, since the environment of a process can be looked up
  // only as long as it lives.
  EXPECT_EQ(process_environment_of(*watchdog)["GATE_STATION_TOKEN"], address_.token);
  stop();
}

}  // namespace
}  // namespace gate::test
