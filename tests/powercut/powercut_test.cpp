// Power cuts under a real station: its data directory on an ext4 file
// system of its own (a loop device), cut with the file system's shutdown
// call without flushing the journal, which drops everything the disk had
// not been told to keep, as a power cut does. Cut at three moments of a
// pass that activates a new revision (right after the fetch, during the
// checkout, right after the activation) while an operator records scans;
// then remounted and restarted:
// - every scan whose reply said recorded is in the ledger;
// - within the start-up pass the gate permits a known card again.
//
// Needs root (loop devices, mount). Built as its own program and run by
// `make test-powercut`, not by `make test`; where it cannot run it says why
// and fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <git2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/common/loop_mount.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/gitserver/process.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The file system's shutdown call (linux/fs.h: FS_IOC_SHUTDOWN, ext4's
// EXT4_IOC_SHUTDOWN) and its flag that drops the journal's unwritten part.
constexpr unsigned long kShutdownIoctl = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kShutdownNoLogFlush = 2;

constexpr const char* kGate = "G01";
constexpr const char* kKnownCard = "04A1000001F6";  // P000001, on G01's list

// Why this machine cannot cut power under a file system, or nothing.
std::optional<std::string> cannot_run(const fs::path& scratch) {
  if (auto why = loop_mount_unavailable()) return why;
  std::optional<LoopMount> probe;
  try {
    probe.emplace(scratch / "probe.img", scratch / "probe");
  } catch (const std::exception& e) {
    return e.what();
  }
  const int fd = ::open(probe->mount_point().c_str(), O_RDONLY | O_DIRECTORY);
  std::uint32_t flags = kShutdownNoLogFlush;
  const int rc = fd >= 0 ? ::ioctl(fd, kShutdownIoctl, &flags) : -1;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (rc != 0) return std::string("the shutdown ioctl failed: ") + std::strerror(err);
  return std::nullopt;
}

// The power cut under the file system mounted at `mount_point`: nothing
// more reaches the disk, the journal's tail is dropped.
void cut_power(const fs::path& mount_point) {
  const int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::uint32_t flags = kShutdownNoLogFlush;
  ASSERT_EQ(::ioctl(fd, kShutdownIoctl, &flags), 0) << std::strerror(errno);
  ::close(fd);
}

SnapshotFiles event_snapshot(const std::string& revision, std::size_t photo_bytes) {
  // Enough photos that the checkout takes a while.
  SnapshotSpec spec = generated_snapshot(GeneratedSpec{.participants = 3000,
                                                       .gates = 2,
                                                       .configured_acl = 3000,
                                                       .other_members = 10,
                                                       .photos = 3000,
                                                       .photo_bytes = photo_bytes});
  spec.revision = revision;
  return render_snapshot(spec);
}

std::string card(std::size_t i) {
  std::string n = std::to_string(i);
  n.insert(0, 6 - n.size(), '0');
  return "04A1" + n + "F6";
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cannot_run(scratch_.path())) FAIL() << "the power-cut test cannot run here: " << *why;
    mount_ = std::make_unique<LoopMount>(scratch_.path() / "data.img", home_.data_home(),
                                         LoopMountOptions{.size = "1536M"});
    origin_ = scratch_.path() / "origin.git";
    auto origin = SnapshotRepo::init(origin_, true);
    origin.commit(event_snapshot("rev-1", 4096));
    git_repository_set_head(origin.handle(), "refs/heads/main");
    home_.env["VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY"] = "1";
    fs::create_directories(home_.sync_dir());
    write_text(home_.sync_dir() / "config.json",
               json{{"repositoryUrl", "file://" + origin_.string()},
                    {"repositoryMirrors", json::array()},
                    {"gateId", kGate},
                    {"deviceId", "dev-powercut"},
                    {"pollIntervalSeconds", 3600},
                    {"telemetryEnabled", false},
                    {"attendanceSyncEnabled", false}}
                   .dump());
    // As an installer leaves it: on the disk before the station starts.
    run_checked({"sync", "-f", (home_.sync_dir() / "config.json").string()});
  }

  void TearDown() override {
    stop_scanning();
    kill_station();
    mount_.reset();
  }

  void start() {
    station_.emplace(Station::start(home_, {"--headless"}));
    ASSERT_TRUE(eventually(
        [&] { return parse_operator_line(station_->out()).has_value() || !process_alive(station_->pid()); },
        seconds(120)));
    const auto address = parse_operator_line(station_->out());
    ASSERT_TRUE(address) << station_->out() << station_->err();
    client_ = std::make_unique<LoopbackClient>(address->port, address->token);
    events_ = std::make_unique<EventReader>(address->port, address->token);
    // The watchdog the station started (its log may have lost lines in an
    // earlier cut, so it is found among the processes).
    ASSERT_TRUE(eventually([&] { return (watchdog_ = watchdog_of(station_->pid())).has_value(); }, seconds(60)));
  }

  static std::optional<int> watchdog_of(int station) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto argv = process_cmdline(std::stoi(name));
      if (argv.size() >= 3 && argv[1] == "--gate-watchdog" && argv[2] == std::to_string(station)) {
        return std::stoi(name);
      }
    }
    return std::nullopt;
  }

  // The watchdog first, so that nothing relaunches the station.
  void kill_station() {
    events_.reset();
    client_.reset();
    if (watchdog_ && process_alive(*watchdog_)) ::kill(*watchdog_, SIGKILL);
    if (watchdog_) wait_process_gone(*watchdog_, seconds(30));
    watchdog_.reset();
    if (station_) {
      station_->signal(SIGKILL);
      station_->wait_exit(seconds(30));
      station_.reset();
    }
  }

  json status() {
    const auto r = client_->invoke("get_sync_status");
    return r.ok() ? r.value() : json();
  }

  // Waits for the pass running now (or the next) to end.
  bool wait_for_pass_after(double unix_time) {
    return eventually(
        [&] {
          const json s = status();
          return s.is_object() && !s["syncing"].get<bool>() && s["last_attempt_at"].is_number() &&
                 s["last_attempt_at"].get<double>() >= unix_time;
        },
        seconds(300));
  }

  std::string decide(const std::string& token) {
    const auto r = client_->invoke("evaluate_credential", {{"value", token}});
    return r.ok() ? r.value()["outcome"].get<std::string>() : "failed: " + r.body;
  }

  // An operator scanning cards and recording each permitted one.
  void start_scanning() {
    scanning_ = true;
    scanner_ = std::thread([this] {
      LoopbackClient client(client_->port(), client_->token());
      for (std::size_t i = 1; scanning_; i = i % 3000 + 1) {
        const auto decided = client.invoke("evaluate_credential", {{"value", card(i)}});
        if (!decided.ok() || decided.value()["outcome"] != "permit") continue;
        const std::string scan = decided.value()["scan_id"];
        const std::string action = decided.value()["permitted_action"];
        const auto recorded = client.invoke("record_attendance", {{"scanId", scan}, {"action", action}});
        if (recorded.ok()) {
          std::lock_guard lock(mutex_);
          recorded_[scan] = action;
        }
      }
    });
  }
  void stop_scanning() {
    scanning_ = false;
    if (scanner_.joinable()) scanner_.join();
  }

  void publish_next_revision() {
    auto origin = SnapshotRepo::open(origin_);
    origin.commit(event_snapshot("rev-2", 4097));  // every photo changes
    git_repository_set_head(origin.handle(), "refs/heads/main");
  }

  void cut_when(const std::function<bool(const ReceivedEvent&)>& moment) {
    const std::size_t seen = events_->events().size();  // events of the earlier passes
    std::thread pass([port = client_->port(), token = client_->token()] {
      LoopbackClient client(port, token);
      (void)client.invoke("sync_now");
    });
    const bool reached = eventually([&] {
      const auto events = events_->events();
      for (std::size_t i = seen; i < events.size(); ++i) {
        if (moment(events[i])) return true;
      }
      return false;
    }, seconds(300));
    if (reached) cut_power(mount_->mount_point());
    // Replies that still come say what they say: a scan recorded after the
    // cut must be there as well.
    kill_station();
    stop_scanning();
    pass.join();
    ASSERT_TRUE(reached) << "the moment of the cut never came";
  }

  void restart_and_check() {
    mount_->unmount();
    mount_->mount();
    const double restarted = static_cast<double>(std::time(nullptr)) - 1;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for_pass_after(restarted)) << "the start-up pass never ended";
    EXPECT_EQ(decide(kKnownCard), "permit") << status().dump();

    const auto log = client_->invoke("get_audit_log", {{"limit", 1000}});
    ASSERT_TRUE(log.ok()) << log.body;
    std::map<std::string, std::string> stored;
    for (const auto& row : log.value()) stored[row["scan_id"]] = row["action"];
    std::size_t present = 0;
    for (const auto& [scan, action] : recorded_) {
      EXPECT_EQ(stored.count(scan) ? stored[scan] : "(missing)", action) << "scan " << scan;
      present += stored.count(scan);
    }
    // What the restart met, for the record: line F, a clone set aside.
    const auto diagnostics = client_->invoke("get_diagnostic_log", {{"limit", 1000}});
    if (diagnostics.ok()) {
      for (const auto& e : diagnostics.value()["entries"]) {
        const std::string message = e["message"];
        if (message.starts_with("Belum ada snapshot aktif") || message.starts_with("Clone lokal tidak dapat dibaca") ||
            message.starts_with("Clone awal sebelumnya terputus")) {
          std::printf("[ powercut ] after the restart: %s\n", message.c_str());
        }
      }
    }
    const json after = status();
    std::printf("[ powercut ] %zu recorded scans, %zu present after the cut; start-up pass: %s, revision %s\n",
                recorded_.size(), present, after.value("last_result", json("?")).dump().c_str(),
                after.value("active_revision", json("?")).dump().c_str());
  }

  void run_cut(const std::function<bool(const ReceivedEvent&)>& moment) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for_pass_after(0));
    ASSERT_EQ(decide(kKnownCard), "permit") << status().dump();
    start_scanning();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return recorded_.size() >= 20;
    }, seconds(120)));
    publish_next_revision();
    ASSERT_NO_FATAL_FAILURE(cut_when(moment));
    ASSERT_NO_FATAL_FAILURE(restart_and_check());
  }

  TempDir scratch_;
  StationHome home_;
  std::unique_ptr<LoopMount> mount_;
  fs::path origin_;
  std::optional<Station> station_;
  std::optional<int> watchdog_;
  std::unique_ptr<LoopbackClient> client_;
  std::unique_ptr<EventReader> events_;
  std::atomic<bool> scanning_{false};
  std::thread scanner_;
  std::mutex mutex_;
  std::map<std::string, std::string> recorded_;  // scan id → action the reply said recorded
  ProcessSweeper sweeper_;  // last: ends every process before the mount goes
};

TEST_F(PowerCut, RightAfterTheFetch) {
  run_cut([](const ReceivedEvent& e) {
    return e.name == "access-sync://progress" && e.data["phase"] == "fetch" && e.data["done"] == true &&
           e.data["received_objects"].get<std::uint64_t>() > 0;
  });
}

TEST_F(PowerCut, DuringTheCheckout) {
  run_cut([](const ReceivedEvent& e) {
    return e.name == "access-sync://progress" && e.data["phase"] == "checkout" && e.data["done"] == false &&
           e.data["received_objects"].get<std::uint64_t>() > 0;
  });
}

TEST_F(PowerCut, RightAfterTheActivation) {
  run_cut([](const ReceivedEvent& e) {
    return e.name == "access-sync://status" && e.data["active_revision"] == "rev-2";
  });
}

}  // namespace
}  // namespace gate::test
