// The station's start: its diagnostics lines, in order, and what it does with
// config.json, against a data directory in a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entry.hpp"
#include "diagnostics/log.hpp"
#include "support/common/env_guard.hpp"
#include "support/common/temp_dir.hpp"

namespace gate::test {
namespace {

using Line = std::tuple<std::string, std::string, std::string>;  // level, stage, message

class Entry : public ::testing::Test {
 protected:
  Entry() {
    env_.set("XDG_DATA_HOME", dir_.path().c_str());
    env_.set("DEV", nullptr);
  }

  std::filesystem::path sync_dir() const { return dir_.path() / "id.velastor.gate-desktop" / "access-sync"; }

  static std::uint64_t mark() {
    const auto page = get_diagnostic_log(DiagnosticLogQuery{1, 0, std::nullopt, std::nullopt});
    return page["entries"].empty() ? 0 : page["entries"][0]["seq"].get<std::uint64_t>();
  }

  // The start's lines after the mark, oldest first, without the notice about
  // the administrator password (which depends on the build's setting).
  static std::vector<Line> lines_since(std::uint64_t from) {
    const auto page = get_diagnostic_log(DiagnosticLogQuery{5000, 0, std::nullopt, std::nullopt});
    std::vector<Line> out;
    for (const auto& e : page["entries"]) {
      if (e["seq"].get<std::uint64_t>() <= from) continue;
      const std::string message = e["message"].get<std::string>();
      if (message.starts_with("Kata sandi administrator")) continue;
      out.insert(out.begin(), Line{e["level"].get<std::string>(), e["stage"].get<std::string>(), message});
    }
    return out;
  }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(Entry, FirstStartAssignsADeviceAndLogsItsLinesInOrder) {
  const auto from = mark();
  ASSERT_EQ(run(0, nullptr), 0);

  const auto saved = nlohmann::json::parse(read_text(sync_dir() / "config.json"));
  const std::string device = saved["deviceId"].get<std::string>();
  ASSERT_EQ(device.size(), 36u);
  const std::string url = saved["repositoryUrl"].get<std::string>();

  const std::vector<Line> expected = {
      {"info", "startup", "Log diagnostik aktif di " + (sync_dir() / "logs" / "diagnostics.jsonl").string()},
      {"info", "git", "libgit2 siap — validasi kepemilikan repository dinonaktifkan (dukungan disk FAT/exFAT)."},
      {"info", "startup",
       "Perangkat ini diberi identitas device=Some(\"" + device +
           "\") — beberapa perangkat dapat melayani satu gate, dan ini yang membedakannya."},
      {"info", "startup",
       "Konfigurasi dimuat — gate=None device=Some(\"" + device + "\") url=" + url +
           " interval=60s skemaDidukung=[1]"},
      {"warn", "startup", "Gate belum diprovisioning; gate fail-closed sampai administrator mengisi ID gate."},
      {"debug", "startup", "Direktori access-sync: " + sync_dir().string()},
  };
  EXPECT_EQ(lines_since(from), expected);
}

TEST_F(Entry, ProvisionedStartKeepsItsFileAndRedactsTheUrl) {
  const std::string file =
      R"({"repositoryUrl": "https://petugas:rahasia@git.example/access-sync.git", "gateId": " G1 ",)"
      R"( "deviceId": "dev-1", "pollIntervalSeconds": 5, "supportedSchemaVersions": [1, 2]})";
  write_text(sync_dir() / "config.json", file);
  // Written by hand with loose modes, which the start takes back.
  namespace fs = std::filesystem;
  fs::permissions(sync_dir().parent_path(), fs::perms(0755));
  fs::permissions(sync_dir(), fs::perms(0755));
  fs::permissions(sync_dir() / "config.json", fs::perms(0644));
  const auto from = mark();
  ASSERT_EQ(run(0, nullptr), 0);

  EXPECT_EQ(read_text(sync_dir() / "config.json"), file);  // normalised in memory only
  EXPECT_EQ(fs::status(sync_dir() / "config.json").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(sync_dir().parent_path()).permissions(), fs::perms(0700));
  const auto lines = lines_since(from);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::get<0>(lines[1]), "warn");
  EXPECT_NE(std::get<2>(lines[1]).find("access-sync/config.json (0644)"), std::string::npos) << std::get<2>(lines[1]);
  EXPECT_EQ(std::get<1>(lines[2]), "git");
  EXPECT_EQ(lines[3], (Line{"info", "startup",
                            "Konfigurasi dimuat — gate=Some(\"G1\") device=Some(\"dev-1\") url=<url> interval=10s "
                            "skemaDidukung=[1, 2]"}));
  EXPECT_EQ(std::get<2>(lines[4]), "Direktori access-sync: " + sync_dir().string());
}

TEST_F(Entry, UnreadableConfigurationStopsTheStartAndIsLeftAlone) {
  const std::string file = R"({"repositoryUrl": "https://git.example/a.git", "gateId": "G1", "gateId": "G2"})";
  write_text(sync_dir() / "config.json", file);
  const auto from = mark();
  EXPECT_NE(run(0, nullptr), 0);
  EXPECT_EQ(read_text(sync_dir() / "config.json"), file);
  const auto lines = lines_since(from);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::get<0>(lines.back()), "error");
  EXPECT_TRUE(std::get<2>(lines.back()).starts_with("config.json tidak valid: ")) << std::get<2>(lines.back());
  EXPECT_NE(std::get<2>(lines.back()).find("gateId"), std::string::npos);
}

}  // namespace
}  // namespace gate::test
