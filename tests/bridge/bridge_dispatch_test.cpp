// Where the bridge runs each command and how it answers: Sync commands one
// at a time, in arrival order, on a command thread of their own; cancel_sync,
// Blocking and Task commands (the roster among them) answer while a Sync
// command is held up; the sync pass of reset_sync_bindings leaves the command
// thread; every message gets exactly one reply, also when work ends
// abnormally or the station stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "support/http/reporting_fixture.hpp"
#include "sync/progress.hpp"
#include "support/common/hang_bound.hpp"

namespace gate::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects replies by tag, with the thread each came from.
class Replies {
 public:
  ReplyFn to(const std::string& tag) {
    return [this, tag](BridgeReply reply) {
      {
        std::lock_guard lock(mutex_);
        order_.push_back(tag);
        replies_[tag].push_back(std::move(reply));
        threads_[tag] = std::this_thread::get_id();
      }
      changed_.notify_all();
    };
  }
  bool wait(const std::string& tag, std::chrono::milliseconds timeout = test::kHangBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return replies_.count(tag) > 0; });
  }
  bool has(const std::string& tag) {
    std::lock_guard lock(mutex_);
    return replies_.count(tag) > 0;
  }
  BridgeReply reply(const std::string& tag) {
    std::lock_guard lock(mutex_);
    return replies_.at(tag).front();
  }
  std::size_t count(const std::string& tag) {
    std::lock_guard lock(mutex_);
    return replies_.count(tag) ? replies_.at(tag).size() : 0;
  }
  std::thread::id thread(const std::string& tag) {
    std::lock_guard lock(mutex_);
    return threads_.at(tag);
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<BridgeReply>> replies_;
  std::map<std::string, std::thread::id> threads_;
};

TEST(BridgeDispatch, SyncCommandsQueueInOrderWhileOtherKindsAnswer) {
  ReportingStation s;
  **s.app.sync_dir->lock() = s.dir / "access-sync";
  (void)take_sync_cancel();
  Runtime rt(Runtime::Options{1, 4});
  Replies r;
  {
    Bridge bridge(s.app, rt);
    // Decoded on the command thread, its pass on a blocking worker.
    bridge.invoke("reset_sync_bindings", json::object(), r.to("bindings"));
    {
      // The ledger is busy: get_audit_counts waits for it on the command
      // thread, and get_data_dir_path queues behind it.
      auto ledger = s.store->lock();
      ASSERT_TRUE(ledger);
      bridge.invoke("get_audit_counts", json::object(), r.to("counts"));
      bridge.invoke("get_data_dir_path", json::object(), r.to("dir"));

      bridge.invoke("cancel_sync", json::object(), r.to("cancel"));
      bridge.invoke("inspect_disk_path", {{"path", (s.dir / "tidak-ada").string()}}, r.to("inspect"));
      bridge.invoke("simulate_telemetry", {{"status", "bogus"}}, r.to("simulate"));
      // The roster, built off the command thread: a scan never waits behind it.
      bridge.invoke("get_gate_roster", json::object(), r.to("roster"));
      for (const char* tag : {"cancel", "inspect", "simulate", "bindings", "roster"}) {
        EXPECT_TRUE(r.wait(tag)) << tag << " waited behind a Sync command";
      }
      EXPECT_TRUE(take_sync_cancel());
      EXPECT_EQ(r.reply("cancel").value, "null");
      EXPECT_EQ(r.reply("simulate").value, "Status 'bogus' bukan salah satu dari: online, degraded, offline, error.");
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(r.has("counts"));
      EXPECT_FALSE(r.has("dir"));
    }
    ASSERT_TRUE(r.wait("counts"));
    ASSERT_TRUE(r.wait("dir"));
    EXPECT_TRUE(r.reply("counts").ok) << r.reply("counts").value;
    EXPECT_EQ(r.reply("dir").value, json((s.dir / "access-sync").string()).dump());
  }

  const auto order = r.order();
  EXPECT_LT(std::find(order.begin(), order.end(), "counts"), std::find(order.begin(), order.end(), "dir"));
  EXPECT_EQ(r.thread("counts"), r.thread("dir"));
  EXPECT_NE(r.thread("counts"), std::this_thread::get_id());
  EXPECT_NE(r.thread("bindings"), r.thread("counts"));
  for (const char* tag : {"counts", "dir", "cancel", "inspect", "simulate", "bindings", "roster"}) {
    EXPECT_EQ(r.count(tag), 1u) << tag;
  }
}

// A table of test commands whose work waits for the test or throws.
class Hold {
 public:
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Until `n` works are held.
  bool wait_held(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test::kHangBound, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

Hold* g_hold = nullptr;

CommandWork held(const AppState&, const ArgReader&) {
  return [] {
    g_hold->wait();
    return BridgeReply::success(true);
  };
}
CommandWork throws(const AppState&, const ArgReader& a) {
  return [what = a.text("what")]() -> BridgeReply { throw std::runtime_error(what); };
}

constexpr CommandSpec kTestTable[] = {
    {"held_sync", CommandKind::Sync, held},
    {"throw_sync", CommandKind::Sync, throws},
    {"held_blocking", CommandKind::Blocking, held, "Uji gagal dijalankan: "},
    {"throw_blocking", CommandKind::Blocking, throws, "Uji gagal dijalankan: "},
    {"throw_task", CommandKind::Task, throws},
};

TEST(BridgeDispatch, AbnormalEndsAreAnsweredOnceWithTheirText) {
  Runtime rt(Runtime::Options{1, 2});
  Bridge bridge(make_app_state(), rt, kTestTable);
  Replies r;
  bridge.invoke("throw_blocking", {{"what", "pool rusak"}}, r.to("blocking"));
  bridge.invoke("throw_task", {{"what", "tugas rusak"}}, r.to("task"));
  bridge.invoke("throw_sync", {{"what", "rusak"}}, r.to("sync"));
  bridge.invoke("throw_sync", json::object(), r.to("undecoded"));
  bridge.invoke("get_gate_config", json::object(), r.to("unknown"));
  for (const char* tag : {"blocking", "task", "sync", "undecoded", "unknown"}) ASSERT_TRUE(r.wait(tag)) << tag;

  EXPECT_EQ(r.reply("blocking").value, "Uji gagal dijalankan: pool rusak");
  EXPECT_EQ(r.reply("task").value, "Perintah throw_task gagal dijalankan: tugas rusak");
  EXPECT_EQ(r.reply("sync").value, "Perintah throw_sync gagal dijalankan: rusak");
  EXPECT_EQ(r.reply("undecoded").value,
            "invalid args `what` for command `throw_sync`: command throw_sync missing required key what");
  EXPECT_EQ(r.reply("unknown").value, "Command get_gate_config not found");
  std::this_thread::sleep_for(50ms);
  for (const char* tag : {"blocking", "task", "sync", "undecoded", "unknown"}) {
    EXPECT_FALSE(r.reply(tag).ok);
    EXPECT_EQ(r.count(tag), 1u) << tag;
  }
}

TEST(BridgeDispatch, StoppingAnswersEveryMessage) {
  Hold hold;
  g_hold = &hold;
  Replies r;
  {
    Runtime rt(Runtime::Options{1, 2});
    Bridge bridge(make_app_state(), rt, kTestTable);
    bridge.invoke("held_sync", json::object(), r.to("running"));
    bridge.invoke("held_sync", json::object(), r.to("queued"));
    bridge.invoke("held_blocking", json::object(), r.to("blocking"));
    ASSERT_TRUE(hold.wait_held(2));

    std::thread stopper([&] { bridge.stop(); });
    ASSERT_TRUE(r.wait("queued"));
    EXPECT_EQ(r.reply("queued").value, "Perintah held_sync dibatalkan: stasiun sedang berhenti.");
    EXPECT_FALSE(r.has("running"));
    hold.release();
    stopper.join();
    ASSERT_TRUE(r.wait("running"));
    EXPECT_EQ(r.reply("running").value, "true");

    bridge.invoke("held_sync", json::object(), r.to("after"));
    bridge.invoke("held_blocking", json::object(), r.to("after_blocking"));
    ASSERT_TRUE(r.wait("after"));
    ASSERT_TRUE(r.wait("after_blocking"));
    EXPECT_EQ(r.reply("after").value, "Perintah held_sync dibatalkan: stasiun sedang berhenti.");
    EXPECT_EQ(r.reply("after_blocking").value, "Perintah held_blocking dibatalkan: stasiun sedang berhenti.");
  }
  // The Blocking command started before the stop finished on the runtime.
  ASSERT_TRUE(r.wait("blocking"));
  for (const char* tag : {"running", "queued", "blocking", "after", "after_blocking"}) EXPECT_EQ(r.count(tag), 1u);
  g_hold = nullptr;
}

TEST(BridgeDispatch, WorkDroppedWithTheRuntimeIsStillAnswered) {
  Hold hold;
  g_hold = &hold;
  Replies r;
  auto rt = std::make_unique<Runtime>(Runtime::Options{1, 1});
  {
    Bridge test_bridge(make_app_state(), *rt, kTestTable);
    test_bridge.invoke("held_blocking", json::object(), r.to("dropped"));
    ASSERT_TRUE(hold.wait_held(1));
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      hold.release();
    });
    rt.reset();  // finishes the running job but never resumes its task
    releaser.join();
  }
  ASSERT_TRUE(r.wait("dropped"));
  EXPECT_EQ(r.reply("dropped").value, "Perintah held_blocking dibatalkan: stasiun sedang berhenti.");
  EXPECT_EQ(r.count("dropped"), 1u);
  g_hold = nullptr;
}

}  // namespace
}  // namespace gate::test
