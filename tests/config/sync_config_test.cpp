#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "config/gate_config_view.hpp"
#include "config/sync_config.hpp"
#include "diagnostics/log.hpp"
#include "platform/data_protection.hpp"
#include "support/common/diagnostics_capture.hpp"
#include "support/common/special_files.hpp"
#include "support/common/temp_dir.hpp"

namespace gate {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

const std::string kProdTelemetry = std::string(GATE_COMMAND_CENTER_PRODUCTION_URL) + "/command-center/api/telemetry/gate";
const std::string kProdAttendance = std::string(GATE_COMMAND_CENTER_PRODUCTION_URL) + "/command-center/api/attendance/gate";
const std::string kDevTelemetry = std::string(GATE_COMMAND_CENTER_DEVELOPMENT_URL) + "/command-center/api/telemetry/gate";
const std::string kLegacyTelemetry = std::string(GATE_COMMAND_CENTER_LEGACY_URL) + "/command-center/api/telemetry/gate";
const std::string kLegacyAttendance = std::string(GATE_COMMAND_CENTER_LEGACY_URL) + "/command-center/api/attendance/gate";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DEV");
    ::unsetenv("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY");
    override_protection_key_path(dir_ / "user-config" / "credential.key");
  }
  void TearDown() override { override_protection_key_path(std::nullopt); }

  Expected<SyncConfig> load_text(const std::string& text) {
    write_text(path_, text);
    return load_config(path_);
  }

  TempDir dir_;
  fs::path path_ = dir_ / "access-sync" / "config.json";
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto c = load_config(path_);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, default_sync_config());
  EXPECT_EQ(c->repository_url, GATE_DEFAULT_REPOSITORY_URL);
  EXPECT_TRUE(c->repository_url.ends_with("/access-sync.git"));
  // No placeholder mirror: a build lists the mirror it was given, or none.
  if (std::string_view(GATE_DEFAULT_MIRROR_URL).empty()) {
    EXPECT_TRUE(c->repository_mirrors.empty());
  } else {
    ASSERT_EQ(c->repository_mirrors, std::vector<std::string>{GATE_DEFAULT_MIRROR_URL});
    EXPECT_TRUE(is_ssh_url(c->repository_mirrors[0]));
  }
  EXPECT_FALSE(c->gate_id);
  EXPECT_FALSE(c->device_id);
  EXPECT_EQ(c->telemetry_endpoint, kProdTelemetry);
  EXPECT_EQ(c->attendance_sync_endpoint, kProdAttendance);
  EXPECT_FALSE(fs::exists(path_)) << "loading never writes";
  EXPECT_TRUE(validate_config(*c));
}

// Each row: the file's text and either the expected failure text (a prefix
// followed by the fragments the detail must name) or a check of the result.
TEST_F(ConfigTest, ReadingRules) {
  const std::string url = R"("repositoryUrl": "https://git.example.org/a/access-sync.git")";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> error;  // empty: the read succeeds
    std::function<void(const SyncConfig&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"only url", "{" + url + "}", {}, [](const SyncConfig& c) {
         EXPECT_TRUE(c.repository_mirrors.empty());
         EXPECT_EQ(c.poll_interval_seconds, 60u);
         EXPECT_EQ(c.telemetry_interval_seconds, 30u);
         EXPECT_EQ(c.attendance_sync_interval_seconds, 15u);
         EXPECT_TRUE(c.telemetry_enabled);
         EXPECT_TRUE(c.attendance_sync_enabled);
         EXPECT_EQ(c.supported_schema_versions, std::vector<std::uint32_t>{1});
         EXPECT_EQ(c.telemetry_endpoint, kProdTelemetry);
         EXPECT_FALSE(c.gate_id);
       }},
      {"empty object", "{}", {"config.json tidak valid: ", "`repositoryUrl`", "line 1 column 2"}},
      {"missing url later line", "{\n  \"gateId\": \"g\"\n}", {"config.json tidak valid: ", "missing field `repositoryUrl`", "line 3"}},
      {"duplicate known key", "{" + url + ",\n\"gateId\": \"a\",\n  \"gateId\": \"b\"}",
       {"config.json tidak valid: ", "duplicate field `gateId`", "line 3 column 10"}},
      {"duplicate after a number", "{" + url + ", \"pollIntervalSeconds\": 5,\n\"pollIntervalSeconds\": 6}",
       {"config.json tidak valid: ", "duplicate field `pollIntervalSeconds` at line 2 column 21"}},
      {"duplicate url", "{" + url + ", " + url + "}", {"config.json tidak valid: ", "duplicate field `repositoryUrl`"}},
      {"unknown keys skipped", "{\"extra\": {\"gateId\": 1, \"gateId\": [null]}, " + url +
                                   ", \"Gateid\": 5, \"more\": [[{}]], \"gateId\": \"G-1\", \"x\": null}",
       {}, [](const SyncConfig& c) { EXPECT_EQ(c.gate_id, "G-1"); }},
      {"unknown key repeated", "{\"x\": 1, \"x\": 2, " + url + "}", {}},
      {"byte-order mark", "\xEF\xBB\xBF{" + url + "}", {"config.json tidak valid: ", "line 1 column 1"}},
      {"gate id null", "{" + url + ", \"gateId\": null}", {}, [](const SyncConfig& c) { EXPECT_FALSE(c.gate_id); }},
      {"gate id blanks", "{" + url + ", \"gateId\": \"  \"}", {}, [](const SyncConfig& c) { EXPECT_FALSE(c.gate_id); }},
      {"poll 5", "{" + url + ", \"pollIntervalSeconds\": 5}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.poll_interval_seconds, 10u); }},
      {"poll 99999", "{" + url + ", \"pollIntervalSeconds\": 99999}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.poll_interval_seconds, 3600u); }},
      {"poll max u64", "{" + url + ", \"pollIntervalSeconds\": 18446744073709551615}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.poll_interval_seconds, 3600u); }},
      {"poll above u64", "{" + url + ", \"pollIntervalSeconds\": 18446744073709551616}",
       {"config.json tidak valid: ", "`pollIntervalSeconds`"}},
      {"poll 60.0", "{" + url + ", \"pollIntervalSeconds\": 60.0}",
       {"config.json tidak valid: ", "floating point `60.0`", "`pollIntervalSeconds`", "line 1 column"}},
      {"poll -1", "{" + url + ",\n \"pollIntervalSeconds\": -1}",
       {"config.json tidak valid: ", "`-1`", "`pollIntervalSeconds`", "line 2 column 26"}},
      {"poll -0", "{" + url + ", \"pollIntervalSeconds\": -0}", {"config.json tidak valid: "}},
      {"poll 1e2", "{" + url + ", \"pollIntervalSeconds\": 1e2}", {"config.json tidak valid: "}},
      {"poll text", "{" + url + ", \"pollIntervalSeconds\": \"60\"}", {"config.json tidak valid: ", "string"}},
      {"poll null", "{" + url + ", \"pollIntervalSeconds\": null}", {"config.json tidak valid: ", "null"}},
      {"telemetry interval 0", "{" + url + ", \"telemetryIntervalSeconds\": 0}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.telemetry_interval_seconds, 30u); }},
      {"attendance interval 1000", "{" + url + ", \"attendanceSyncIntervalSeconds\": 1000}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.attendance_sync_interval_seconds, 900u); }},
      {"attendance interval 1", "{" + url + ", \"attendanceSyncIntervalSeconds\": 1}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.attendance_sync_interval_seconds, 5u); }},
      {"url null", R"({"repositoryUrl": null})", {"config.json tidak valid: ", "null", "`repositoryUrl`"}},
      {"url number", R"({"repositoryUrl": 5})", {"config.json tidak valid: ", "`repositoryUrl`"}},
      {"mirrors null", "{" + url + ", \"repositoryMirrors\": null}", {"config.json tidak valid: ", "`repositoryMirrors`"}},
      {"mirror not text", "{" + url + ", \"repositoryMirrors\": [\"a\", 1]}",
       {"config.json tidak valid: ", "`repositoryMirrors`"}},
      {"mirror null", "{" + url + ", \"repositoryMirrors\": [null]}", {"config.json tidak valid: "}},
      {"mirror nested", "{" + url + ", \"repositoryMirrors\": [[\"a\"]]}", {"config.json tidak valid: "}},
      {"enabled text", "{" + url + ", \"telemetryEnabled\": \"true\"}", {"config.json tidak valid: ", "`telemetryEnabled`"}},
      {"enabled null", "{" + url + ", \"attendanceSyncEnabled\": null}", {"config.json tidak valid: "}},
      {"endpoint null", "{" + url + ", \"telemetryEndpoint\": null}", {"config.json tidak valid: "}},
      {"optional text number", "{" + url + ", \"gateCode\": 7}", {"config.json tidak valid: ", "`gateCode`"}},
      {"key as object", "{" + url + ", \"sshPrivateKey\": {}}", {"config.json tidak valid: ", "`sshPrivateKey`"}},
      {"schema max u32", "{" + url + ", \"supportedSchemaVersions\": [4294967295, 2, 2]}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.supported_schema_versions, (std::vector<std::uint32_t>{4294967295u, 2, 2})); }},
      {"schema above u32", "{" + url + ", \"supportedSchemaVersions\": [1, 4294967296]}",
       {"config.json tidak valid: ", "`supportedSchemaVersions`"}},
      {"schema negative", "{" + url + ", \"supportedSchemaVersions\": [-1]}", {"config.json tidak valid: "}},
      {"schema fraction", "{" + url + ", \"supportedSchemaVersions\": [1.5]}", {"config.json tidak valid: "}},
      {"schema empty", "{" + url + ", \"supportedSchemaVersions\": []}", {},
       [](const SyncConfig& c) { EXPECT_EQ(c.supported_schema_versions, std::vector<std::uint32_t>{1}); }},
      {"schema null", "{" + url + ", \"supportedSchemaVersions\": null}", {"config.json tidak valid: "}},
      {"trailing blanks", "{" + url + "}  \n\t ", {}},
      {"trailing content", "{" + url + "} x", {"config.json tidak valid: ", "line 1"}},
      {"two objects", "{" + url + "}{}", {"config.json tidak valid: "}},
      {"array root", "[{" + url + "}]", {"config.json tidak valid: ", "expected an object"}},
      {"string root", "\"x\"", {"config.json tidak valid: ", "expected an object"}},
      {"null root", "null", {"config.json tidak valid: "}},
      {"empty file", "", {"config.json tidak valid: "}},
      {"truncated", "{" + url + ", \"gateId\": \"ab", {"config.json tidak valid: "}},
      {"comment", "{" + url + " /* x */}", {"config.json tidak valid: "}},
      {"invalid utf-8 in text", "{" + url + ", \"gateCode\": \"\xff\"}", {"config.json tidak valid: "}},
      {"nan", "{" + url + ", \"pollIntervalSeconds\": NaN}", {"config.json tidak valid: "}},
      {"escaped key is the same key", "{" + url + ", \"gate\\u0049d\": \"a\", \"gateId\": \"b\"}",
       {"config.json tidak valid: ", "duplicate field `gateId`"}},
      // Normalisation after reading.
      {"mirrors with the primary", "{" + url + R"(, "repositoryMirrors": [" https://git.example.org/a/access-sync.git ", "", "https://git.example.org/a/access-sync.git"]})",
       {}, [](const SyncConfig& c) { EXPECT_TRUE(c.repository_mirrors.empty()); }},
      {"mirrors other primary", R"({"repositoryUrl": "https://other.example/x.git", "repositoryMirrors": [" https://git.example.org/a/access-sync.git ", "", "https://git.example.org/a/access-sync.git"]})",
       {}, [](const SyncConfig& c) {
         EXPECT_EQ(c.repository_mirrors, std::vector<std::string>{"https://git.example.org/a/access-sync.git"});
       }},
      {"private key and passphrase", "{" + url + R"(, "sshPrivateKey": "\n  KEY\n\n\n \t", "sshKeyPassphrase": " "})", {},
       [](const SyncConfig& c) {
         EXPECT_EQ(c.ssh_private_key, "KEY\n");
         EXPECT_EQ(c.ssh_key_passphrase, " ");
       }},
      {"blank key and empty passphrase", "{" + url + R"(, "sshPrivateKey": " \n", "sshKeyPassphrase": ""})", {},
       [](const SyncConfig& c) {
         EXPECT_FALSE(c.ssh_private_key);
         EXPECT_FALSE(c.ssh_key_passphrase);
       }},
      {"ids trimmed", "{" + url + R"(, "gateId": "\u3000G-1 ", "gateCode": " ", "deviceId": " d-1\t"})", {},
       [](const SyncConfig& c) {
         EXPECT_EQ(c.gate_id, "G-1");
         EXPECT_FALSE(c.gate_code);
         EXPECT_EQ(c.device_id, "d-1");
       }},
      {"empty endpoints", "{" + url + R"(, "telemetryEndpoint": "  ", "attendanceSyncEndpoint": ""})", {},
       [](const SyncConfig& c) {
         EXPECT_EQ(c.telemetry_endpoint, kProdTelemetry);
         EXPECT_EQ(c.attendance_sync_endpoint, kProdAttendance);
       }},
      {"legacy endpoints", "{" + url + ", \"telemetryEndpoint\": \" " + kLegacyTelemetry +
                               "\", \"attendanceSyncEndpoint\": \"" + kLegacyAttendance + "\"}",
       {}, [](const SyncConfig& c) {
         EXPECT_EQ(c.telemetry_endpoint, kProdTelemetry);
         EXPECT_EQ(c.attendance_sync_endpoint, kProdAttendance);
       }},
      {"telemetry off plain http", "{" + url + R"(, "telemetryEnabled": false, "telemetryEndpoint": "http://x"})", {}},
      {"attendance off plain http", "{" + url + R"(, "attendanceSyncEnabled": false, "attendanceSyncEndpoint": "ftp://x"})", {}},
      // Validation messages come back unchanged.
      {"url blank", R"({"repositoryUrl": "  "})", {"URL repository tidak boleh kosong."}},
      {"url http", R"({"repositoryUrl": "http://x/y.git"})", {"URL repository harus menggunakan HTTPS atau SSH."}},
      {"second mirror ftp", "{" + url + R"(, "repositoryMirrors": ["git@h:a.git", "ftp://h/a.git"]})",
       {"Mirror ke-2: URL repository harus menggunakan HTTPS atau SSH."}},
      {"gate id dot", "{" + url + R"(, "gateId": ".g"})", {"ID gate tidak boleh diawali titik."}},
      {"telemetry http", "{" + url + R"(, "telemetryEndpoint": "http://x"})", {"URL telemetry harus menggunakan HTTPS."}},
      {"attendance http", "{" + url + R"(, "attendanceSyncEndpoint": "http://x"})",
       {"URL sinkronisasi kehadiran harus menggunakan HTTPS."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.check) c.check(*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error[0])) << got.error();
    if (c.error.size() == 1 && !c.error[0].ends_with(": ")) {
      EXPECT_EQ(got.error(), c.error[0]);
    }
    for (std::size_t i = 1; i < c.error.size(); ++i) {
      EXPECT_NE(got.error().find(c.error[i]), std::string::npos) << got.error() << " lacks " << c.error[i];
    }
    EXPECT_EQ(read_text(path_), c.text) << "a failed read never changes the file";
  }
}

// Only a regular file of at most 1 MiB is read: a directory, a FIFO (which
// would hold the start) or a link to an endless device is unreadable, a
// bigger file is invalid.
TEST_F(ConfigTest, OnlyABoundedRegularFileIsRead) {
  const std::string body = R"({"repositoryUrl": "https://h/a.git"})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "config.json tidak dapat dibaca: "},
      {"fifo", test::make_fifo, "config.json tidak dapat dibaca: "},
      {"dev zero", test::link_to_dev_zero, "config.json tidak dapat dibaca: "},
      {"1 MiB", [&](const fs::path& p) { write_text(p, body + std::string(kConfigFileLimit - body.size(), ' ')); }, ""},
      {"1 MiB and a byte",
       [&](const fs::path& p) { write_text(p, body + std::string(kConfigFileLimit - body.size() + 1, ' ')); },
       "config.json tidak valid: file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "config.json";
    c.make(path);
    test::FifoRescuer rescuer(path);
    auto got = load_config(path);
    EXPECT_FALSE(rescuer.rescued()) << c.name << ": the read waited on a FIFO";
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
  }
}

TEST_F(ConfigTest, DevelopmentModeAndLegacyEndpoints) {
  struct Case {
    const char* dev;
    bool on;
  };
  const Case cases[] = {{"true", true}, {"TRUE", true},  {" TrUe\n", true}, {"1", true},     {" 1 ", true},
                        {"yes", false}, {"0", false},    {"true1", false},  {"", false},     {"\xff", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    if (c.dev) ::setenv("DEV", c.dev, 1); else ::unsetenv("DEV");
    EXPECT_EQ(dev_mode_enabled(), c.on) << (c.dev ? c.dev : "(unset)");
    EXPECT_EQ(default_telemetry_endpoint(), c.on ? kDevTelemetry : kProdTelemetry);
  }
  ::setenv("DEV", "TRUE", 1);
  EXPECT_EQ(default_sync_config().telemetry_endpoint, kDevTelemetry);
  SyncConfig c = default_sync_config();
  c.telemetry_endpoint = kLegacyTelemetry;
  c.attendance_sync_endpoint = "";
  normalize_config(c);
  EXPECT_EQ(c.telemetry_endpoint, kProdTelemetry) << "the legacy endpoint becomes the production one";
  EXPECT_NE(c.attendance_sync_endpoint, kProdAttendance) << "an empty one follows development mode";
}

TEST_F(ConfigTest, RepositoryUrlRules) {
  struct Case {
    std::string url;
    const char* insecure;
    std::string error;  // empty: valid
  };
  const std::string https = "URL repository harus menggunakan HTTPS atau SSH.";
  const Case cases[] = {
      {"https://h/a.git", nullptr, ""},
      {"ssh://git@h/a.git", nullptr, ""},
      {"git@192.0.2.1:a.git", nullptr, ""},
      {"", nullptr, "URL repository tidak boleh kosong."},
      {"HTTPS://h/a.git", nullptr, https},
      {" https://h/a.git", nullptr, https},
      {"http://h/a.git", nullptr, https},
      {"http://h/a.git", "1", ""},
      {"file:///srv/a.git", "1", ""},
      {"http://h/a.git", " 1", https},
      {"http://h/a.git", "true", https},
      {"ftp://h/a.git", "1", https},
      {"/srv/a.git", "1", https},
  };
  for (const auto& c : cases) {
    if (c.insecure) ::setenv("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY", c.insecure, 1);
    else ::unsetenv("VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY");
    auto st = validate_repository_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error(), c.error) << c.url;
    }
  }
}

TEST_F(ConfigTest, SshUrlForms) {
  struct Case {
    std::string url;
    bool ssh;
  };
  const Case cases[] = {
      {"ssh://h/a.git", true},          {"git@h:a.git", true},        {"u@h:p", true},
      {"git@h:", false},                {"@h:a.git", false},          {"h:git@a", false},
      {"git@h", false},                 {"h:a.git", false},           {"https://git@h:a.git", false},
      {"ssh:/h", false},                {"SSH://h/a.git", false},     {"a@b@c:d", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ssh_url(c.url), c.ssh) << c.url;
}

TEST_F(ConfigTest, GateIdRules) {
  const std::string length = "ID gate harus 1–64 karakter.";
  const std::string chars = "ID gate hanya boleh berisi huruf, angka, '-', '_', dan '.'.";
  const std::string dot = "ID gate tidak boleh diawali titik.";
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"Gate-01_a.b", ""},          {std::string(64, 'g'), ""}, {"a", ""},
      {".gate", dot},               {"ga te", chars},           {std::string(65, 'g'), length},
      {"", length},                 {"g\u00e9", chars},          {"g/1", chars},
      {"..", dot},                  {"_x", ""},                 {std::string("g\0", 2), chars},
  };
  for (const auto& c : cases) {
    auto st = validate_gate_id(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.id;
    } else {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error(), c.error) << c.id;
    }
  }
}

TEST_F(ConfigTest, DeviceIdentity) {
  struct Case {
    std::optional<std::string> id;
    bool replaced;
  };
  const Case cases[] = {{"abc", false},
                        {"0f1e-ABC", false},
                        {std::string(64, 'd'), false},
                        {std::string(65, 'd'), true},
                        {"a_b", true},
                        {"", true},
                        {std::nullopt, true},
                        {"d\u00e9", true}};
  for (const auto& c : cases) {
    SyncConfig config;
    config.device_id = c.id;
    EXPECT_EQ(ensure_device_id(config), c.replaced) << c.id.value_or("(none)");
    ASSERT_TRUE(config.device_id);
    if (c.replaced) {
      EXPECT_EQ(config.device_id->size(), 36u);
      EXPECT_EQ((*config.device_id)[14], '4');
      EXPECT_FALSE(ensure_device_id(config)) << "a new identity is kept";
    } else {
      EXPECT_EQ(config.device_id, c.id);
    }
  }
}

TEST_F(ConfigTest, WriterLayoutIsExact) {
  SyncConfig c = default_sync_config();
  c.repository_url = "https://git.example.org/a/access-sync.git";
  c.repository_mirrors = {"git@192.0.2.1:access-sync.git", "ssh://h/\"q\".git"};
  c.gate_id = "G-1";
  c.gate_code = "Pintu \u00c9";
  c.device_id = "d-1";
  c.poll_interval_seconds = 120;
  c.supported_schema_versions = {1, 2};
  c.telemetry_enabled = false;
  c.telemetry_endpoint = "https://cc.example/t";
  c.telemetry_interval_seconds = 45;
  c.attendance_sync_enabled = true;
  c.attendance_sync_endpoint = "https://cc.example/a";
  c.attendance_sync_interval_seconds = 20;
  const std::string expected =
      "{\n"
      "  \"repositoryUrl\": \"https://git.example.org/a/access-sync.git\",\n"
      "  \"repositoryMirrors\": [\n"
      "    \"git@192.0.2.1:access-sync.git\",\n"
      "    \"ssh://h/\\\"q\\\".git\"\n"
      "  ],\n"
      "  \"gateId\": \"G-1\",\n"
      "  \"gateCode\": \"Pintu \u00c9\",\n"
      "  \"deviceId\": \"d-1\",\n"
      "  \"pollIntervalSeconds\": 120,\n"
      "  \"supportedSchemaVersions\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"telemetryEnabled\": false,\n"
      "  \"telemetryEndpoint\": \"https://cc.example/t\",\n"
      "  \"telemetryIntervalSeconds\": 45,\n"
      "  \"attendanceSyncEnabled\": true,\n"
      "  \"attendanceSyncEndpoint\": \"https://cc.example/a\",\n"
      "  \"attendanceSyncIntervalSeconds\": 20\n"
      "}";
  ASSERT_TRUE(save_config(c, path_));
  EXPECT_EQ(read_text(path_), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_config(path_);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  // Empty mirrors and absent optional texts leave their members out.
  SyncConfig bare = c;
  bare.repository_mirrors.clear();
  bare.gate_id.reset();
  bare.gate_code.reset();
  bare.device_id.reset();
  bare.supported_schema_versions = {1};
  const auto text = *serialize_config(bare);
  EXPECT_EQ(text,
            "{\n  \"repositoryUrl\": \"https://git.example.org/a/access-sync.git\",\n"
            "  \"pollIntervalSeconds\": 120,\n  \"supportedSchemaVersions\": [\n    1\n  ],\n"
            "  \"telemetryEnabled\": false,\n  \"telemetryEndpoint\": \"https://cc.example/t\",\n"
            "  \"telemetryIntervalSeconds\": 45,\n  \"attendanceSyncEnabled\": true,\n"
            "  \"attendanceSyncEndpoint\": \"https://cc.example/a\",\n  \"attendanceSyncIntervalSeconds\": 20\n}");
  EXPECT_FALSE(fs::exists(dir_ / "user-config")) << "no key is made without a credential";
}

TEST_F(ConfigTest, SaveFailures) {
  write_text(dir_ / "file", "x");
  auto dir_failure = save_config(default_sync_config(), dir_ / "file" / "config.json");
  ASSERT_FALSE(dir_failure);
  EXPECT_TRUE(dir_failure.error().starts_with("Direktori konfigurasi gagal dibuat: ")) << dir_failure.error();

  SyncConfig bad = default_sync_config();
  bad.gate_code = std::string("\xff\xfe");
  auto ser = save_config(bad, path_);
  ASSERT_FALSE(ser);
  EXPECT_TRUE(ser.error().starts_with("config.json gagal diserialisasi: ")) << ser.error();
  EXPECT_FALSE(fs::exists(path_));

  fs::create_directories(path_ / "occupied");
  auto write_failure = save_config(default_sync_config(), path_);
  ASSERT_FALSE(write_failure);
  EXPECT_TRUE(write_failure.error().starts_with("config.json gagal disimpan: ")) << write_failure.error();
}

TEST_F(ConfigTest, CredentialsAreStoredProtected) {
  SyncConfig c = default_sync_config();
  c.ssh_private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-body\n-----END OPENSSH PRIVATE KEY-----\n";
  c.ssh_key_passphrase = " pass phrase ";
  ASSERT_TRUE(save_config(c, path_));
  const std::string text = read_text(path_);
  EXPECT_EQ(text.find("secret-body"), std::string::npos);
  EXPECT_EQ(text.find("pass phrase"), std::string::npos);
  const auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j["sshPrivateKey"].get<std::string>().starts_with("protected:v1:"));
  EXPECT_TRUE(j["sshKeyPassphrase"].get<std::string>().starts_with("protected:v1:"));
  auto back = load_config(path_);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ssh_private_key, c.ssh_private_key);
  EXPECT_EQ(back->ssh_key_passphrase, " pass phrase ");
}

TEST_F(ConfigTest, PlainCredentialsAreReadAndProtectedAtNextSave) {
  auto got = load_text(R"({"repositoryUrl": "git@h:a.git", "sshPrivateKey": "PLAIN-KEY", "sshKeyPassphrase": "pw"})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ssh_private_key, "PLAIN-KEY\n");
  EXPECT_EQ(got->ssh_key_passphrase, "pw");
  ASSERT_TRUE(save_config(*got, path_));
  const std::string text = read_text(path_);
  EXPECT_EQ(text.find("PLAIN-KEY"), std::string::npos);
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);
  auto again = load_config(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

// A credential sealed for another user loads as no key for the transfers,
// but stays stored: has_ssh_key still says so, every save writes it back
// unchanged, and only a plain value put in by the operator replaces or
// removes it. The log says why once per load, without the secret.
TEST_F(ConfigTest, UnopenableCredentialIsKeptUntilReplacedOrRemoved) {
  const auto own_key = dir_ / "user-config" / "credential.key";
  const auto other_key = dir_ / "another-user" / "credential.key";
  SyncConfig c = default_sync_config();
  c.gate_id = "G-1";
  c.ssh_private_key = "TOP-SECRET-KEY\n";
  c.ssh_key_passphrase = "TOP-SECRET-PASS";
  ASSERT_TRUE(save_config(c, path_));
  const auto stored = nlohmann::json::parse(read_text(path_));
  override_protection_key_path(other_key);
  ASSERT_TRUE(protect_secret("x"));  // that user has a key of their own

  const auto mark = test::diagnostics_mark();
  auto got = load_config(path_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->ssh_private_key) << "a transfer must see no key";
  EXPECT_FALSE(got->ssh_key_passphrase);
  EXPECT_EQ(got->gate_id, "G-1");
  EXPECT_TRUE(has_ssh_key(*got));
  EXPECT_TRUE(make_gate_config_view(*got).has_ssh_key);
  const auto logged = test::diagnostics_since(mark);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["stage"], "config");
  const std::string message = logged[0]["message"];
  EXPECT_NE(message.find("sshPrivateKey"), std::string::npos) << message;
  EXPECT_NE(message.find("sshKeyPassphrase"), std::string::npos) << message;
  EXPECT_EQ(message.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(message.find("protected:v1:"), std::string::npos);

  // A save (the start-up's device identity, a gate change) keeps both as stored.
  got->device_id = "station-2";
  normalize_config(*got);
  ASSERT_TRUE(save_config(*got, path_));
  auto saved = nlohmann::json::parse(read_text(path_));
  EXPECT_EQ(saved["sshPrivateKey"], stored["sshPrivateKey"]);
  EXPECT_EQ(saved["sshKeyPassphrase"], stored["sshKeyPassphrase"]);
  override_protection_key_path(own_key);
  auto owner = load_config(path_);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ssh_private_key, "TOP-SECRET-KEY\n") << "nothing was lost for the user who can open it";
  EXPECT_EQ(owner->ssh_key_passphrase, "TOP-SECRET-PASS");
  override_protection_key_path(other_key);

  // A new key replaces the stored one; the passphrase, not given, stays as stored.
  auto replaced = *load_config(path_);
  replaced.ssh_private_key = "NEW-KEY";
  normalize_config(replaced);
  ASSERT_TRUE(save_config(replaced, path_));
  auto reloaded = load_config(path_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->ssh_private_key, "NEW-KEY\n");
  EXPECT_FALSE(reloaded->ssh_key_passphrase);
  EXPECT_EQ(nlohmann::json::parse(read_text(path_))["sshKeyPassphrase"], stored["sshKeyPassphrase"]);

  // Empty texts remove both.
  reloaded->ssh_private_key = "";
  reloaded->ssh_key_passphrase = "";
  normalize_config(*reloaded);
  EXPECT_FALSE(has_ssh_key(*reloaded));
  ASSERT_TRUE(save_config(*reloaded, path_));
  saved = nlohmann::json::parse(read_text(path_));
  EXPECT_FALSE(saved.contains("sshPrivateKey"));
  EXPECT_FALSE(saved.contains("sshKeyPassphrase"));
}

// Hostile texts: parse errors never quote what was being read (a key pasted
// without escapes must not reach the log through the error text).
TEST_F(ConfigTest, ParseErrorsDoNotEchoCredentials) {
  auto got = load_text("{\"repositoryUrl\": \"git@h:a.git\", \"sshPrivateKey\": \"-----BEGIN KEY-----\nSECRETBODY\"}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("config.json tidak valid: ")) << got.error();
  EXPECT_EQ(got.error().find("BEGIN KEY"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("SECRETBODY"), std::string::npos) << got.error();
}

TEST_F(ConfigTest, HostileTextsNeverCrash) {
  const std::string url = R"("repositoryUrl": "https://h/a.git")";
  std::vector<std::string> texts = {
      std::string(200000, '['),
      std::string(200000, '{'),
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," + url + "}",
      "{" + url + ", \"gateId\": \"" + std::string(1 << 20, 'a') + "\"}",
      "{" + url + ", \"pollIntervalSeconds\": 1" + std::string(5000, '0') + "}",
      "{" + url + ", \"pollIntervalSeconds\": 1e999999}",
      "{" + url + ", \"gateCode\": \"\\ud800\"}",
      "{" + url + ", \"gateCode\": \"\\u0000\"}",
      "{" + url + ", \"deviceId\": \"\\uDBFF\\uDFFF\"}",
      std::string("{\0}", 3),
      "{" + url + ", \"sshPrivateKey\": \"protected:v1:" + std::string(10000, '=') + "\"}",
      "{" + url + ", \"sshPrivateKey\": \"protected:v1:@@@\"}",
      "{" + url + ", \"repositoryMirrors\": [" + std::string(10000, '"') + "]}",
  };
  for (const auto& t : texts) {
    auto got = load_text(t);
    if (!got) {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

// Random and mutated inputs: every outcome is a configuration or one of the
// documented failure texts; nothing crashes (sanitizers watch the run).
TEST_F(ConfigTest, FuzzedInputs) {
  const std::string seed =
      "{\n  \"repositoryUrl\": \"https://h/a.git\",\n  \"repositoryMirrors\": [\n    \"git@h:b.git\"\n  ],\n"
      "  \"gateId\": \"G-1\",\n  \"sshPrivateKey\": \"protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
      "  \"pollIntervalSeconds\": 60,\n  \"supportedSchemaVersions\": [\n    1\n  ],\n"
      "  \"telemetryEnabled\": true,\n  \"x\": {\"y\": [1, null, -2.5e3]}\n}";
  const std::string alphabet = "{}[]\":,-.0123456789eE+ \n\tntrufasl\\u\xff\xc3\xa9";
  const std::vector<std::string> messages = {
      "config.json tidak valid: ", "URL ", "Mirror ke-", "ID gate ",
  };
  std::mt19937_64 rng(20240611);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 4 == 0) {
      const std::size_t n = pick(64);
      for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[pick(alphabet.size())]);
    } else {
      text = seed;
      const std::size_t edits = 1 + pick(4);
      for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = pick(text.size());
        switch (pick(4)) {
          case 0: text[at] = alphabet[pick(alphabet.size())]; break;
          case 1: text.erase(at, 1 + pick(8)); break;
          case 2: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
          default: text.insert(at, text.substr(pick(text.size()), pick(24))); break;
        }
      }
    }
    write_text(path_, text);
    auto got = load_config(path_);
    if (got) {
      EXPECT_TRUE(validate_config(*got));
      continue;
    }
    bool known = false;
    for (const auto& m : messages) known = known || got.error().starts_with(m);
    EXPECT_TRUE(known) << got.error();
  }
}

}  // namespace
}  // namespace gate
