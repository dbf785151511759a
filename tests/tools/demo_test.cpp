// The sample event of `make demo`: the repository gate-demo-data writes
// validates for every gate in both revisions and is the same on every run;
// scripts/demo.sh starts a station on a private home that permits the card
// it prints and refuses the others as it says.
#include <git2.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "snapshot/snapshot_source.hpp"
#include "snapshot/validation.hpp"
#include "support/common/temp_dir.hpp"
#include "support/git/snapshot_builder.hpp"
#include "support/loopback/loopback_client.hpp"
#include "support/station/station.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace gate::test {
namespace {

struct ShellRun {
  int status = -1;
  std::string out;
};

ShellRun run_shell(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string commit_of(git_repository* repo, const char* ref) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, ref) != 0) return {};
  return git_oid_tostr_s(&oid);
}

std::string tree_of(git_repository* repo, const std::string& commit_id) {
  git_oid oid;
  git_commit* commit = nullptr;
  if (git_oid_fromstr(&oid, commit_id.c_str()) != 0 || git_commit_lookup(&commit, repo, &oid) != 0) return {};
  std::string tree = git_oid_tostr_s(git_commit_tree_id(commit));
  git_commit_free(commit);
  return tree;
}

// The tree ids of main and next, and whether next's parent is main.
struct Written {
  std::string main_tree, next_tree;
  bool next_follows_main = false;
};

Written written(const fs::path& origin) {
  auto repo = SnapshotRepo::open(origin);
  Written w;
  const std::string main = commit_of(repo.handle(), "refs/heads/main");
  const std::string next = commit_of(repo.handle(), "refs/heads/next");
  w.main_tree = tree_of(repo.handle(), main);
  w.next_tree = tree_of(repo.handle(), next);
  git_oid next_id;
  git_commit* commit = nullptr;
  if (git_oid_fromstr(&next_id, next.c_str()) == 0 && git_commit_lookup(&commit, repo.handle(), &next_id) == 0) {
    w.next_follows_main = git_commit_parentcount(commit) == 1 && git_oid_tostr_s(git_commit_parent_id(commit, 0)) == main;
    git_commit_free(commit);
  }
  return w;
}

TEST(DemoData, BothRevisionsValidateForEveryGateAndEveryRunWritesTheSame) {
  ensure_libgit2();
  TempDir dir;
  const ShellRun r = run_shell(std::string(GATE_DEMO_DATA) + " " + (dir / "full").string() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("permit: 04"), std::string::npos) << r.out;
  const fs::path origin = dir / "full" / "access-sync.git";
  const Written full = written(origin);
  EXPECT_TRUE(full.next_follows_main) << "the second revision follows the first";

  auto repo = SnapshotRepo::open(origin);
  struct Expect {
    const char* ref;
    const char* revision;
    std::size_t participants;
  };
  const Expect revisions[] = {{"refs/heads/main", "demo1-2026-07-01", 3000}, {"refs/heads/next", "demo2-2026-07-02", 3040}};
  // The header's revision chip shows eight characters: the two must differ there.
  EXPECT_NE(std::string(revisions[0].revision).substr(0, 8), std::string(revisions[1].revision).substr(0, 8));
  for (const Expect e : revisions) {
    auto source = open_commit_tree(repo.handle(), commit_of(repo.handle(), e.ref));
    ASSERT_TRUE(source) << source.error().display();
    for (const char* gate : {"G1", "G2", "G3", "G4"}) {
      auto v = validate_snapshot(*source, gate, {1});
      ASSERT_TRUE(v) << e.ref << " " << gate << ": " << v.error().display();
      EXPECT_EQ(v->revision, e.revision);
      EXPECT_EQ(v->participants.size(), e.participants);
      EXPECT_GT(v->photos_declared, e.participants * 8 / 10);
      EXPECT_EQ(v->photos_available, v->photos_declared) << "every declared portrait is in the tree";
      EXPECT_FALSE(v->members.empty()) << gate;
    }
  }

  // Every run writes the same content (a smaller event, twice).
  for (const char* name : {"a", "b"}) {
    const ShellRun small = run_shell(std::string(GATE_DEMO_DATA) + " " + (dir / name).string() + " --participants 60 2>&1");
    ASSERT_EQ(small.status, 0) << small.out;
  }
  const Written a = written(dir / "a" / "access-sync.git");
  const Written b = written(dir / "b" / "access-sync.git");
  EXPECT_FALSE(a.main_tree.empty());
  EXPECT_EQ(a.main_tree, b.main_tree);
  EXPECT_EQ(a.next_tree, b.next_tree);
  EXPECT_NE(a.main_tree, a.next_tree);
}

// The value after a label at the start of a line of the script's summary
// ("  permit           04A1B2C3  Ani Lestari").
std::string summary_value(const std::string& out, const std::string& label) {
  const std::regex line("(^|\\n)  " + label + " +(\\S+)");
  std::smatch m;
  return std::regex_search(out, m, line) ? m[2].str() : std::string();
}

TEST(DemoScript, StartsAPrivateStationThatPermitsThePrintedCard) {
  ProcessSweeper sweeper;
  StationHome outer;  // the caller's own home: the demo must leave it alone
  TempDir demo;
  const std::map<std::string, std::optional<std::string>> env{{"GATE_DEMO_STATION", station_executable().string()},
                                                              {"GATE_DEMO_DATA", std::string(GATE_DEMO_DATA)},
                                                              {"GATE_DEMO_DIR", demo.path().string()},
                                                              // A smaller event than the default: DemoData
                                                              // validates the full one.
                                                              {"GATE_DEMO_PARTICIPANTS", "300"}};
  Station station = Station::start_command(outer, {"/bin/bash", GATE_DEMO_SCRIPT, "--headless"}, env);
  std::optional<OperatorAddress> where;
  ASSERT_TRUE(eventually([&] { return (where = parse_operator_line(station.out())).has_value(); }, 120s))
      << station.out() << station.err();
  const std::string out = station.out();
  const std::string password = summary_value(out, "admin password");
  ASSERT_EQ(password.rfind("demo-", 0), 0u) << out;

  LoopbackClient client(where->port, where->token);
  ASSERT_TRUE(eventually(
      [&] {
        auto s = client.invoke("get_sync_status");
        return s.ok() && s.value().value("scanner_state", "") == "active";
      },
      120s))
      << client.invoke("get_sync_status").body;

  // A healthy start, up to its first activation, logs no error; its only
  // warning is the gate waiting for its first clone (the home is private
  // from the start, so nothing is tightened).
  const auto log = client.invoke("get_diagnostic_log", {{"minLevel", "warn"}});
  ASSERT_TRUE(log.ok()) << log.body;
  ASSERT_EQ(log.value()["entries"].size(), 1u) << log.body;
  EXPECT_EQ(log.value()["entries"][0].value("message", ""),
            "Belum ada snapshot aktif yang dapat dimuat (belum ada clone repository); "
            "gate fail-closed sampai sinkronisasi berhasil.");

  struct Case {
    const char* label;
    const char* outcome;
    const char* denial;
  };
  for (const Case c : {Case{"permit", "permit", ""}, Case{"other gate", "deny", "E-OTHER-GATE"},
                       Case{"unknown", "deny", "E-NOT-AUTHORIZED"}, Case{"QR code", "permit", ""}}) {
    const std::string card = summary_value(out, c.label);
    ASSERT_FALSE(card.empty()) << c.label << "\n" << out;
    auto d = client.invoke("evaluate_credential", {{"value", card}, {"credentialType", "unknown"}});
    ASSERT_TRUE(d.ok()) << d.body;
    EXPECT_EQ(d.value().value("outcome", ""), c.outcome) << c.label << " " << card << ": " << d.body;
    if (*c.denial != '\0') {
      EXPECT_EQ(d.value()["denial"].value("code", ""), c.denial) << d.body;
    }
  }
  // The card of another gate opens what the summary says it opens.
  const std::regex opens("\\n  other gate +\\S+ +[^\\n]*\\(opens only ([^)]*)\\)\\n");
  std::smatch printed;
  ASSERT_TRUE(std::regex_search(out, printed, opens)) << out;
  auto refused = client.invoke("evaluate_credential", {{"value", summary_value(out, "other gate")}});
  ASSERT_TRUE(refused.ok()) << refused.body;
  EXPECT_EQ(refused.value()["denial"].value("message", ""), "Kartu berlaku di: " + printed[1].str() + ".");
  EXPECT_EQ(client.invoke("verify_admin_password", {{"password", password}}).value(), true);

  // Everything lives under the demo folder; a second run refuses to wipe it
  // while this station runs.
  EXPECT_TRUE(fs::exists(demo / "home/.local/share/id.velastor.gate-desktop/access-gate.db"));
  EXPECT_TRUE(fs::exists(demo / "home/.config/autostart/id.velastor.gate-desktop.desktop"));
  EXPECT_FALSE(fs::exists(outer.data_dir()));
  EXPECT_FALSE(fs::exists(outer.config_home() / "autostart"));
  Station second = Station::start_command(outer, {"/bin/bash", GATE_DEMO_SCRIPT, "--headless"}, env);
  EXPECT_EQ(second.wait_exit(60s), 1);
  EXPECT_NE(second.err().find("still running"), std::string::npos) << second.err();
  EXPECT_TRUE(fs::exists(demo / "home/.local/share/id.velastor.gate-desktop/access-gate.db"));

  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(30s), 0);
}

TEST(DemoScript, RefusesAFolderThatHoldsOtherFiles) {
  TempDir dir;
  fs::create_directories(dir / "home");
  write_text(dir / "home" / "notes.txt", "keep");
  const ShellRun r = run_shell("GATE_DEMO_DIR=" + dir.path().string() + " GATE_DEMO_DATA=/bin/false bash " +
                               GATE_DEMO_SCRIPT + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("a folder of its own"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "home" / "notes.txt"));
}

// The project's side tools answer --help with their usage and write nothing.
TEST(SideTools, AnswerHelpWithTheirUsageAndWriteNothing) {
  for (const std::string& tool : {std::string(GATE_DEMO_DATA), "bash " + std::string(GATE_DEMO_SCRIPT),
                                 std::string(GATE_E2E_FIXTURE), std::string(GATE_E2E_COMMAND_CENTER),
                                 std::string(GATE_EMBED_ASSETS)}) {
    TempDir cwd;
    const ShellRun r = run_shell("cd " + cwd.path().string() + " && GATE_DEMO_DIR=" + (cwd / "demo").string() + " " + tool +
                      " --help");
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_NE(r.out.find("usage: "), std::string::npos) << tool << ": " << r.out;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << tool << " wrote into its folder";
  }
}

}  // namespace
}  // namespace gate::test
