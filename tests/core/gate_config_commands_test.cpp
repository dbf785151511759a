// The gate configuration commands against a real access-sync directory: what
// set_gate_config saves, what it puts in force, what it forgets on a change
// of gate, when it starts the one-shot sync pass, and what a refusal leaves
// untouched. Also get_data_dir_path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/data_dir_path.hpp"
#include "core/gate_config_commands.hpp"
#include "platform/json.hpp"
#include "snapshot/snapshot.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "state/sync_state.hpp"

namespace gate::test {
namespace {

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----";

// A station serving gate G1 with its snapshot active and its sync state on
// disk; set_gate_config's sync starts are counted instead of run.
class GateConfig : public ::testing::Test {
 protected:
  GateConfig() {
    env_.set("HOME", dir_.path().c_str());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").c_str());
    env_.set("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY", nullptr);
    env_.set("DEV", nullptr);

    SyncConfig config = default_sync_config();
    config.gate_id = "G1";
    config.gate_code = "GU";
    config.device_id = "11111111-2222-4333-8444-555555555555";
    config.repository_url = "https://git.example.org/acara/access-sync.git";
    config.repository_mirrors = {"https://mirror.example.org/access-sync.git"};
    config.ssh_private_key = kKey + "\n";
    config.ssh_key_passphrase = "sandi";
    app_ = make_app_state(config);
    **app_.sync_dir->lock() = sync_dir();
    std::filesystem::create_directories(sync_dir());

    write_working_tree(render_snapshot(small_snapshot()), dir_ / "tree");
    auto validated = validate_snapshot(WorkingTreeSource(dir_ / "tree"), "G1", {1});
    if (!validated) throw std::runtime_error("fixture snapshot does not validate");
    install_active_snapshot(**app_.snapshot->lock(), std::move(*validated));

    SyncState state;
    state.active_gate_id = "G1";
    state.active_revision = "rev-0001";
    state.active_commit = "0123456789abcdef0123456789abcdef01234567";
    state.activated_at = 1700000000.5;
    state.participant_count = 3;
    **app_.sync_state->lock() = state;
    EXPECT_TRUE(write_sync_state(state, state_path()));
  }

  std::filesystem::path sync_dir() const { return dir_ / "access-sync"; }
  std::filesystem::path config_path() const { return sync_dir() / "config.json"; }
  std::filesystem::path state_path() const { return sync_dir() / "sync-state.json"; }

  Expected<GateConfigView> set(const SetGateConfigArgs& args) {
    return set_gate_config(app_, args, [this](const AppState&) { ++sync_starts_; });
  }
  SyncConfig running() { return *current_config(app_); }
  bool snapshot_active() { return (*app_.snapshot->lock())->snapshot != nullptr; }
  SyncState state() { return **app_.sync_state->lock(); }

  TempDir dir_;
  EnvGuard env_;
  AppState app_;
  int sync_starts_ = 0;
};

SetGateConfigArgs gate(std::string id) {
  SetGateConfigArgs args;
  args.gate_id = std::move(id);
  return args;
}

TEST_F(GateConfig, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(SetGateConfigArgs&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty gate id", [](auto& a) { a.gate_id = "   "; }, "ID gate harus 1–64 karakter."},
      {"gate id with a blank inside", [](auto& a) { a.gate_id = "G 2"; },
       "ID gate hanya boleh berisi huruf, angka, '-', '_', dan '.'."},
      {"gate id with a leading dot", [](auto& a) { a.gate_id = ".G2"; }, "ID gate tidak boleh diawali titik."},
      {"blank repository URL", [](auto& a) { a.repository_url = "  \t "; }, "URL repository tidak boleh kosong."},
      {"plain http repository", [](auto& a) { a.repository_url = " http://git.example.org/a.git "; },
       "URL repository harus menggunakan HTTPS atau SSH."},
      {"second mirror breaks the rule",
       [](auto& a) { a.repository_mirrors = std::vector<std::string>{"git@host:a.git", "ftp://host/a.git"}; },
       "Mirror ke-2: URL repository harus menggunakan HTTPS atau SSH."},
  };
  const SyncConfig before = running();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetGateConfigArgs args = gate("G2");
    args.gate_code = "BARU";
    c.edit(args);
    const auto result = set(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(running(), before);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(snapshot_active());
    EXPECT_EQ(state().active_gate_id, "G1");
    EXPECT_EQ(sync_starts_, 0);
  }
}

TEST_F(GateConfig, AcceptedArgumentsAreNormalisedSavedAndInForce) {
  struct Case {
    const char* name;
    std::function<void(SetGateConfigArgs&)> edit;
    std::function<void(const GateConfigView&)> check;
  };
  const std::vector<Case> cases = {
      {"gate code trimmed", [](auto& a) { a.gate_code = "  GU2 "; },
       [](const auto& v) { EXPECT_EQ(v.gate_code, "GU2"); }},
      {"absent gate code clears it", [](auto&) {}, [](const auto& v) { EXPECT_EQ(v.gate_code, std::nullopt); }},
      {"blank gate code clears it", [](auto& a) { a.gate_code = " \u3000 "; },
       [](const auto& v) { EXPECT_EQ(v.gate_code, std::nullopt); }},
      {"repository URL trimmed", [](auto& a) { a.repository_url = "  git@git.example.org:acara/a.git\n"; },
       [](const auto& v) { EXPECT_EQ(v.repository_url, "git@git.example.org:acara/a.git"); }},
      {"absent mirrors keep the stored ones", [](auto&) {},
       [](const auto& v) {
         EXPECT_EQ(v.repository_mirrors, std::vector<std::string>{"https://mirror.example.org/access-sync.git"});
       }},
      {"an empty mirror list removes them", [](auto& a) { a.repository_mirrors = std::vector<std::string>{}; },
       [](const auto& v) { EXPECT_TRUE(v.repository_mirrors.empty()); }},
      {"mirrors trimmed, emptied and repeated ones dropped",
       [](auto& a) {
         a.repository_url = "https://git.example.org/acara/access-sync.git";
         a.repository_mirrors = std::vector<std::string>{" https://m1.example.org/a.git", "", "https://m1.example.org/a.git",
                                                         "https://git.example.org/acara/access-sync.git", "git@m2:a.git "};
       },
       [](const auto& v) {
         EXPECT_EQ(v.repository_mirrors, (std::vector<std::string>{"https://m1.example.org/a.git", "git@m2:a.git"}));
       }},
      {"absent key is kept", [](auto&) {}, [](const auto& v) { EXPECT_TRUE(v.has_ssh_key); }},
      {"an empty key removes it", [](auto& a) { a.ssh_private_key = ""; },
       [](const auto& v) { EXPECT_FALSE(v.has_ssh_key); }},
      {"poll interval 0 becomes 10", [](auto& a) { a.poll_interval_seconds = 0; },
       [](const auto& v) { EXPECT_EQ(v.poll_interval_seconds, 10u); }},
      {"poll interval 7200 becomes 3600", [](auto& a) { a.poll_interval_seconds = 7200; },
       [](const auto& v) { EXPECT_EQ(v.poll_interval_seconds, 3600u); }},
      {"gate id trimmed", [](auto& a) { a.gate_id = "\t G1  "; },
       [](const auto& v) { EXPECT_EQ(v.gate_id, "G1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetGateConfigArgs args = gate("G1");
    c.edit(args);
    const auto view = set(args);
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->provisioned);
    c.check(*view);
    // What the command answers is what is in force and what a restart reads.
    EXPECT_EQ(make_gate_config_view(running()), *view);
    const auto saved = load_config(config_path());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, running());
    EXPECT_EQ(saved->ssh_key_passphrase, "sandi");
  }
}

TEST_F(GateConfig, SameGateKeepsSnapshotAndSyncStateButStillSyncs) {
  const std::string state_before = read_text(state_path());
  const auto view = set(gate("  G1 "));
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(snapshot_active());
  EXPECT_EQ(read_text(state_path()), state_before);
  EXPECT_EQ(state().active_revision, "rev-0001");
  EXPECT_TRUE(std::filesystem::exists(config_path()));
  EXPECT_EQ(sync_starts_, 1);
}

TEST_F(GateConfig, ChangedGateForgetsThePreviousGate) {
  const auto view = set(gate("G2"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->gate_id, "G2");
  EXPECT_FALSE(snapshot_active());
  for (const SyncState& s : {state(), load_sync_state(state_path())}) {
    EXPECT_EQ(s.active_gate_id, "G2");
    EXPECT_EQ(s.active_revision, std::nullopt);
    EXPECT_EQ(s.active_commit, std::nullopt);
    EXPECT_EQ(s.activated_at, std::nullopt);
    EXPECT_EQ(s.participant_count, 3u);  // the rest of the state stays
  }
  EXPECT_EQ(sync_starts_, 1);
}

TEST_F(GateConfig, FirstProvisioningCountsAsAChangeOfGate) {
  {
    auto config = app_.config->lock();
    (*config)->gate_id.reset();
  }
  ASSERT_TRUE(set(gate("G1")));
  EXPECT_FALSE(snapshot_active());
  EXPECT_EQ(state().active_revision, std::nullopt);
  EXPECT_EQ(load_sync_state(state_path()).active_gate_id, "G1");
}

TEST_F(GateConfig, DeferSyncDecidesWhetherAPassStarts) {
  const std::vector<std::pair<std::optional<bool>, int>> cases = {{std::nullopt, 1}, {false, 1}, {true, 0}};
  for (const auto& [defer, starts] : cases) {
    sync_starts_ = 0;
    SetGateConfigArgs args = gate("G3");
    args.defer_sync = defer;
    ASSERT_TRUE(set(args));
    EXPECT_EQ(sync_starts_, starts) << "deferSync " << (defer ? (*defer ? "true" : "false") : "absent");
  }
}

TEST_F(GateConfig, MissingDirectoryAndPoisonedLocksAreReported) {
  AppState no_dir = make_app_state(running());
  EXPECT_EQ(set_gate_config(no_dir, gate("G2"), [](const AppState&) {}).error(), "Direktori access-sync belum siap.");
  EXPECT_EQ(*current_config(no_dir), running());

  // A poisoned snapshot slot: the configuration is already saved and in
  // force, the command reports the lock and starts no pass.
  (*app_.snapshot->lock()).poison();
  EXPECT_EQ(set(gate("G2")).error(), kPoisonedLockText);
  EXPECT_EQ(running().gate_id, "G2");
  EXPECT_EQ(sync_starts_, 0);

  (*app_.config->lock()).poison();
  EXPECT_EQ(get_gate_config(app_).error(), kPoisonedLockText);
  EXPECT_EQ(set(gate("G1")).error(), kPoisonedLockText);
}

TEST_F(GateConfig, ViewKeepsItsKeyOrderAndNoSecrets) {
  const auto view = get_gate_config(app_);
  ASSERT_TRUE(view);
  EXPECT_EQ(dump_compact(to_json(*view)),
            "{\"gate_id\":\"G1\",\"gate_code\":\"GU\",\"device_id\":\"11111111-2222-4333-8444-555555555555\","
            "\"repository_url\":\"https://git.example.org/acara/access-sync.git\","
            "\"repository_mirrors\":[\"https://mirror.example.org/access-sync.git\"],\"poll_interval_seconds\":60,"
            "\"supported_schema_versions\":[1],\"provisioned\":true,\"has_ssh_key\":true}");

  auto config = running();
  config.gate_id.reset();
  config.gate_code.reset();
  config.device_id.reset();
  const auto empty = to_json(make_gate_config_view(config));
  EXPECT_TRUE(empty["gate_id"].is_null());
  EXPECT_TRUE(empty["gate_code"].is_null());
  EXPECT_TRUE(empty["device_id"].is_null());
  EXPECT_FALSE(empty["provisioned"].get<bool>());
}

TEST(DataDirPath, TextOfTheDirectoryWithInvalidBytesReplaced) {
  AppState app = make_app_state();
  EXPECT_EQ(get_data_dir_path(app).error(), "Direktori access-sync belum siap.");
  **app.sync_dir->lock() = std::filesystem::path("/data/gate\xff/access-sync");
  EXPECT_EQ(*get_data_dir_path(app), "/data/gate\xEF\xBF\xBD/access-sync");
  (*app.sync_dir->lock()).poison();
  EXPECT_EQ(get_data_dir_path(app).error(), kPoisonedLockText);
}

}  // namespace
}  // namespace gate::test
