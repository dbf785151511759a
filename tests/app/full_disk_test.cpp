// A real station whose data directory fills up: an activation refused for
// room, the station killed and relaunched by its watchdog onto a disk too
// full to repair its working tree. The relaunched station serves the
// snapshot it validated from the active commit, says why in the status and
// the log, keeps recording, and activates the newest revision as soon as
// the disk has room again, without waiting for its poll interval.
//
// The data directory lives on an ext4 file system of its own (a loop mount;
// root only, skipped elsewhere with the reason).
#include <gtest/gtest.h>

#include <git2.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/common/loop_mount.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"
#include "sync/transfer_watch.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kKept = "04A1000001F6";     // P000001: on G01's list in both revisions
constexpr const char* kRevoked = "04A1000020F6";  // P000020: taken off the list by rev-2

// A small event whose revisions each carry an 8 MiB file of their own
// (incompressible, as photos are).
SnapshotFiles event(const std::string& revision, std::size_t listed) {
  SnapshotSpec spec = generated_snapshot(GeneratedSpec{.participants = 20,
                                                       .gates = 2,
                                                       .configured_acl = listed,
                                                       .other_members = 5,
                                                       .photos = 20});
  spec.revision = revision;
  SnapshotFiles files = render_snapshot(spec);
  std::string noise(8 * kMiB, '\0');
  std::mt19937_64 random(std::hash<std::string>{}(revision));
  for (char& c : noise) c = static_cast<char>(random());
  files.set("handbook.pdf", std::move(noise));
  return files;
}

std::uint64_t free_bytes(const fs::path& path) {
  ::sync();
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = loop_mount_unavailable()) GTEST_SKIP() << "needs a loop mount: " << *why;
    // Above the free-space reserve a first clone needs; a sparse image.
    disk_ = std::make_unique<LoopMount>(scratch_.path() / "data.img", home_.data_home(),
                                        LoopMountOptions{.size = "1G", .mkfs_args = {"-m", "0"}});
    origin_ = scratch_.path() / "origin.git";
    auto origin = SnapshotRepo::init(origin_, true);
    origin.commit(event("rev-1", 20));
    git_repository_set_head(origin.handle(), "refs/heads/main");
    home_.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
    fs::create_directories(home_.sync_dir());
    write_text(home_.sync_dir() / "config.json", json{{"repositoryUrl", "file://" + origin_.string()},
                                                      {"repositoryMirrors", json::array()},
                                                      {"gateId", "G01"},
                                                      {"deviceId", "dev-full-disk"},
                                                      {"pollIntervalSeconds", 3600},
                                                      {"telemetryEnabled", false},
                                                      {"attendanceSyncEnabled", false}}
                                                     .dump());
  }

  void TearDown() override {
    client_.reset();
    // The watchdog first, so that nothing starts the station again.
    if (auto watchdog = pid_in_watchdog_log(home_, "pengawas berjalan")) ::kill(*watchdog, SIGKILL);
    if (station_pid_ > 0) ::kill(station_pid_, SIGKILL);
  }

  json status() {
    const auto r = client_->invoke("get_sync_status");
    return r.ok() ? r.value() : json();
  }
  bool wait_for_status(const std::function<bool(const json&)>& holds) {
    return eventually([&] {
      const json s = status();
      return s.is_object() && holds(s);
    });
  }
  std::string decide(const std::string& card) {
    const auto r = client_->invoke("evaluate_credential", {{"value", card}});
    return r.ok() ? r.value()["outcome"].get<std::string>() : "failed: " + r.body;
  }
  // A permitted scan of `card`, recorded.
  void record(const std::string& card) {
    const auto decided = client_->invoke("evaluate_credential", {{"value", card}});
    ASSERT_TRUE(decided.ok()) << decided.body;
    ASSERT_EQ(decided.value()["outcome"], "permit") << decided.body;
    const std::string scan = decided.value()["scan_id"];
    const std::string action = decided.value()["permitted_action"];
    const auto recorded = client_->invoke("record_attendance", {{"scanId", scan}, {"action", action}});
    ASSERT_TRUE(recorded.ok()) << recorded.body;
    recorded_[scan] = action;
  }
  // The relaunched station's diagnostics, oldest first.
  std::vector<std::string> logged() {
    const auto r = client_->invoke("get_diagnostic_log", {{"limit", 5000}});
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& e : r.value()["entries"]) out.insert(out.begin(), e["message"].get<std::string>());
    return out;
  }
  // Leaves `left` bytes free with one more filler file.
  fs::path fill_to(std::uint64_t left) {
    const fs::path filler = home_.data_home() / ("filler-" + std::to_string(++fillers_));
    const std::uint64_t now = free_bytes(home_.data_home());
    EXPECT_GT(now, left);
    const auto r = run_tool({"fallocate", "-l", std::to_string(now - left), filler.string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return filler;
  }

  TempDir scratch_;
  StationHome home_;
  std::unique_ptr<LoopMount> disk_;
  fs::path origin_;
  int station_pid_ = -1;
  int fillers_ = 0;
  std::unique_ptr<LoopbackClient> client_;
  std::map<std::string, std::string> recorded_;  // scan id → action the reply said recorded
  ProcessSweeper sweeper_;  // last: ends every process before the mount goes
};

TEST_F(FullDisk, ARelaunchOnAFullDiskServesTheValidatedCommitAndHealsWhenRoomReturns) {
  const std::uint64_t reserve = default_transfer_limits().min_free_disk_bytes;
  const fs::path clone = home_.sync_dir() / "repository";
  Station station = Station::start(home_, {"--headless"});
  station_pid_ = station.pid();
  ASSERT_TRUE(eventually([&] { return parse_operator_line(station.out()).has_value(); })) << station.err();
  const auto address = parse_operator_line(station.out());
  client_ = std::make_unique<LoopbackClient>(address->port, address->token);
  ASSERT_TRUE(wait_for_status([](const json& s) { return s["active_revision"] == "rev-1"; })) << status().dump();
  ASSERT_TRUE(wait_for_watchdog_started(home_, 1));
  ASSERT_NO_FATAL_FAILURE(record(kKept));

  // rev-2 takes a card off the list; its fetch fits above the reserve, its
  // checkout does not.
  std::string rev2;
  {
    auto origin = SnapshotRepo::open(origin_);
    rev2 = origin.commit(event("rev-2", 19));
    git_repository_set_head(origin.handle(), "refs/heads/main");
  }
  const fs::path first_filler = fill_to(reserve + 12 * kMiB);
  const auto refused = client_->invoke("sync_now");
  ASSERT_TRUE(refused.ok()) << refused.body;
  EXPECT_FALSE(refused.value()["success"].get<bool>());
  const std::string refusal = refused.value()["error_message"].get<std::string>();
  EXPECT_TRUE(refusal.starts_with("Commit " + rev2 + " ditolak: checkout akan menulis ")) << refusal;
  std::printf("[ full disk ] the activation: %s\n", refusal.c_str());

  // What a checkout cut short by the kill leaves (a file missing, a stray
  // one), on a disk filled further; then the kill.
  fs::remove(clone / "handbook.pdf");
  write_text(clone / "photos" / "stray.jpg", "x");
  const fs::path second_filler = fill_to(4 * kMiB);
  station.signal(SIGKILL);
  ASSERT_EQ(station.wait_exit(kHangBound), 128 + SIGKILL);
  ASSERT_TRUE(eventually([&] { return pid_in_watchdog_log(home_, "aplikasi dijalankan ulang").has_value(); }));
  station_pid_ = *pid_in_watchdog_log(home_, "aplikasi dijalankan ulang");
  // The relaunch serves on the same port with the same token; its first
  // pass has ended once the log says so.
  client_ = std::make_unique<LoopbackClient>(address->port, address->token);
  ASSERT_TRUE(eventually([&] {
    const auto lines = logged();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
      return m.starts_with("Siklus #1 gagal") || m.starts_with("Siklus #1 sukses");
    });
  })) << status().dump();

  const json served = status();
  EXPECT_EQ(served["scanner_state"], "active") << served.dump();
  EXPECT_EQ(served["active_revision"], "rev-1");
  EXPECT_FALSE(served["last_error_message"].is_null()) << "the status says why";
  std::printf("[ full disk ] after the relaunch the status says: %s\n", served["last_error_message"].dump().c_str());
  const auto lines = logged();
  const auto repair = std::find_if(lines.begin(), lines.end(), [](const std::string& m) {
    return m.starts_with("Working tree clone belum dapat dipulihkan ke commit aktif ");
  });
  ASSERT_NE(repair, lines.end()) << "the log says why";
  EXPECT_NE(repair->find("tidak dapat di-checkout ulang: checkout akan menulis 1 berkas"), std::string::npos) << *repair;
  std::printf("[ full disk ] the log: %s\n", repair->c_str());
  EXPECT_EQ(decide(kRevoked), "permit") << "rev-1 is still the snapshot in service";
  ASSERT_NO_FATAL_FAILURE(record(kKept));

  // Room returns: the next pass starts at once.
  std::uint64_t passes_before = 0;
  for (const auto& m : logged()) {
    if (m.starts_with("Siklus #")) passes_before = std::max<std::uint64_t>(passes_before, std::stoull(m.substr(8)));
  }
  fs::remove(first_filler);
  fs::remove(second_filler);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_status([](const json& s) { return s["active_revision"] == "rev-2"; })) << status().dump();
  const auto healed = std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
  std::uint64_t activating = 0;
  for (const auto& m : logged()) {
    if (m.starts_with("Siklus #") && m.find(" sukses: revisi rev-2 aktif") != std::string::npos) {
      activating = std::stoull(m.substr(8));
    }
  }
  EXPECT_GT(activating, passes_before);
  EXPECT_LE(activating - passes_before, 2u) << "within two passes of the room's return";
  std::printf("[ full disk ] rev-2 active %.1f s after the room returned (poll interval 3600 s), pass %llu of the "
              "relaunch, %llu after the room returned\n",
              healed, static_cast<unsigned long long>(activating),
              static_cast<unsigned long long>(activating - passes_before));
  EXPECT_NE(decide(kRevoked), "permit") << "the revocation is in force";
  EXPECT_TRUE(fs::exists(clone / "handbook.pdf"));
  EXPECT_FALSE(fs::exists(clone / "photos" / "stray.jpg"));
  ASSERT_NO_FATAL_FAILURE(record(kKept));

  const auto log = client_->invoke("get_audit_log", {{"limit", 1000}});
  ASSERT_TRUE(log.ok()) << log.body;
  std::map<std::string, std::string> stored;
  for (const auto& row : log.value()) stored[row["scan_id"]] = row["action"];
  for (const auto& [scan, action] : recorded_) EXPECT_EQ(stored[scan], action) << "scan " << scan;
  EXPECT_EQ(recorded_.size(), 3u);
}

}  // namespace
}  // namespace gate::test
