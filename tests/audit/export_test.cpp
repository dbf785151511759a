// The CSV export: cell forms, file names, file contents and row marking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "audit/export.hpp"
#include "audit/queries.hpp"
#include "ledger_fixture.hpp"

namespace gate::test {
namespace {

// Two separate steps are checked. The guard puts an apostrophe before text starting with =, +, -,
// @, tab or carriage return, unless the whole cell is a number, so "-5" and "+62812345" stay as
// they are while "-2+3" and a lone "-" do not. Quoting then wraps a cell that holds a comma, quote
// or line break and doubles its inner quotes. The apostrophe lands inside the quotes, as the
// carriage return and HYPERLINK cases show.
TEST(CsvCell, QuotingAndFormulaGuard) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"", ""},
           {"Budi, S.T.", "\"Budi, S.T.\""},
           {"say \"hi\"", "\"say \"\"hi\"\"\""},
           {"two\nlines", "\"two\nlines\""},
           {"=1+1", "'=1+1"},
           {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
           {"-2+3", "'-2+3"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {"\tx", "'\tx"},
           {"\rx", "\"'\rx\""},
           {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
           {"-5", "-5"},
           {"+62812345", "+62812345"},
           {"-1.5e3", "-1.5e3"},
           {"-", "'-"},
           {"a=b", "a=b"},
       }) {
    EXPECT_EQ(csv_quote(c.in), c.out) << c.in;
  }
  // The row writer applies the same quoting to each cell. An empty cell leaves nothing between its
  // commas, and the row ends with CR LF.
  EXPECT_EQ(write_csv_row({"a", "", "b,c"}), "a,,\"b,c\"\r\n");
}

// Each character outside the accepted set becomes one dash, then dashes at both ends are cut. Runs
// are not merged, so "--a__b--" gives "a--b". Replacement goes by character and not by byte: the
// two-byte é in "aé1" gives a single dash. When nothing remains, the label falls back to "gate",
// so a file name never has a hole in it.
TEST(CsvCell, GateLabel) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"GATE-01", "GATE-01"},
                                         {"  gate utama/2 ", "gate-utama-2"},
                                         {"--a__b--", "a--b"},
                                         {"é1", "1"},
                                         {"aé1", "a-1"},
                                         {"Pintu\u2014Utara", "Pintu-Utara"},
                                         {"#/ ", "gate"},
                                         {"", "gate"}}) {
    EXPECT_EQ(export_gate_label(c.in), c.out) << c.in;
  }
}

// The steps share one environment and build on each other, so their order matters. An absolute
// desktop setting wins even though the folder was not created here.
TEST(ExportFolder, DesktopThenHome) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DESKTOP_DIR", (home / "Meja").c_str(), 1);
  EXPECT_EQ(user_export_folder(), std::optional(home / "Meja"));
  // A relative setting is ignored, and since no Desktop folder exists yet the answer falls through
  // to the home folder itself.
  setenv("XDG_DESKTOP_DIR", "relative/desk", 1);
  EXPECT_EQ(user_export_folder(), std::optional(home.path()));
  unsetenv("XDG_DESKTOP_DIR");
  std::filesystem::create_directories(home / "Desktop");
  EXPECT_EQ(user_export_folder(), std::optional(home / "Desktop"));
}

class ExportTest : public LedgerTest {
 protected:
  void SetUp() override {
    // The zone is fixed at UTC+7, without daylight saving, so the expected texts do not depend on
    // the machine. tzset makes the C library pick up the changed variable.
    setenv("TZ", "Asia/Jakarta", 1);
    tzset();
    LedgerTest::SetUp();
  }
  void TearDown() override {
    // Puts the process back on its default zone, because the environment outlives this test.
    unsetenv("TZ");
    tzset();
  }
};

// Fractions are cut toward zero: 0.9 and -0.9 both become second 0, which is 07:00:00 in Jakarta,
// where rounding down would turn -0.9 into 06:59:59. Times that no calendar date can hold, and
// NaN, give an empty text.
TEST_F(ExportTest, LocalTimeTruncatesAndRejectsUnrepresentable) {
  EXPECT_EQ(format_local_time(0.9), "1970-01-01 07:00:00");
  EXPECT_EQ(format_local_time(-0.9), "1970-01-01 07:00:00");
  EXPECT_EQ(format_local_time(1700000000.5), "2023-11-15 05:13:20");
  EXPECT_EQ(format_local_time(1e300), "");
  EXPECT_EQ(format_local_time(std::nan("")), "");
}

TEST_F(ExportTest, FilesHoldRowsAndRecapInLocalTime) {
  // Rows s1 to s5 belong to the export. The last two, one simulated and one at another gate, must
  // stay out of it.
  decide({.scan_id = "s1", .peserta_id = "P1", .category = "wilayah", .origin = "Bandung", .name = "Budi, \"B\""});
  decide({.scan_id = "s2", .peserta_id = "P1", .name = "Budi"});
  decide({.scan_id = "s3", .peserta_id = "P2", .outcome = Outcome::Deny, .name = "=cmd"});
  decide({.scan_id = "s4", .peserta_id = std::nullopt, .outcome = Outcome::Deny});
  decide({.scan_id = "s5", .peserta_id = "P3", .origin = "Solo"});
  decide({.scan_id = "sim", .peserta_id = "P1", .simulated = true});
  decide({.scan_id = "other", .peserta_id = "P1", .gate_id = "G2"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "s2", GateAction::CheckOut, true).has_value());
  ASSERT_TRUE(record_scan_action(store(), "s5", GateAction::CheckIn, true).has_value());
  // Gives each row a known time from its id: s1 has id 1 and so gets 1700000001, which is 05:13:21
  // local time.
  exec("UPDATE audit_log SET timestamp = 1700000000 + audit_id");

  auto rows = read_export_rows(store(), "G1");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->scans.size(), 5u);
  // The simulated row and the G2 row have ids 6 and 7, so a maximum of 5 shows that it is taken
  // from the exported rows only.
  EXPECT_EQ(rows->max_audit_id, 5);
  // The roster is asked for a category only it can supply: P2's scan has none, so its source
  // column reads "roster". P1's second scan is in neither place and leaves all three columns
  // blank.
  CategoryLookup roster = [](std::string_view id) -> std::optional<ParticipantCategory> {
    if (id == "P2") return ParticipantCategory{"umum", std::nullopt};
    return std::nullopt;
  };
  // The nested folder does not exist beforehand, so the writer has to create it. The time passed
  // in only stamps the file names, in local time.
  auto result = write_export_files(dir_ / "out/nested", "G1", 1700000000.0, *rows, roster);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->scans_rows, 5u);
  // Three participants, not four: the denied scan without a participant is listed among the scans
  // but has no recap line.
  EXPECT_EQ(result->summary_rows, 3u);
  EXPECT_EQ(result->scans_path, (dir_ / "out/nested/kehadiran-gate-G1-20231115-051320.csv").string());
  EXPECT_EQ(result->summary_path, (dir_ / "out/nested/rekap-gate-G1-20231115-051320.csv").string());

  const std::string scans = read_text(result->scans_path);
  const std::string expected_scans =
      "\xEF\xBB\xBF"
      "audit_id,waktu,gate_id,device_id,peserta_id,nama,kategori,asal,sumber_kategori,hasil,aksi,kode_penolakan,"
      "alasan_penolakan,revisi,scan_id\r\n"
      "1,2023-11-15 05:13:21,G1,dev-A,P1,\"Budi, \"\"B\"\"\",wilayah,Bandung,scan,permit,check_in,,,rev-1,s1\r\n"
      "2,2023-11-15 05:13:22,G1,dev-A,P1,Budi,,,,permit,check_out,,,rev-1,s2\r\n"
      "3,2023-11-15 05:13:23,G1,dev-A,P2,'=cmd,umum,,roster,deny,none,E-NOT-AUTHORIZED,Ditolak.,rev-1,s3\r\n"
      "4,2023-11-15 05:13:24,G1,dev-A,,,,,,deny,none,E-NOT-AUTHORIZED,Ditolak.,rev-1,s4\r\n"
      "5,2023-11-15 05:13:25,G1,dev-A,P3,Nama,,Solo,scan,permit,check_in,,,rev-1,s5\r\n";
  EXPECT_EQ(scans, expected_scans);

  const std::string recap = read_text(result->summary_path);
  // P1's name and category come from the latest scan, s2, so "wilayah" from s1 does not appear. P3
  // has a check-in and no check-out and therefore still counts as inside.
  const std::string expected_recap =
      "\xEF\xBB\xBF"
      "peserta_id,nama,kategori,asal,sumber_kategori,pernah_masuk,masuk_pertama,masuk_terakhir,keluar_terakhir,"
      "masih_di_dalam,jumlah_masuk,jumlah_keluar,aksi_terakhir,hasil_terakhir\r\n"
      "P1,Budi,,,,ya,2023-11-15 05:13:21,2023-11-15 05:13:21,2023-11-15 05:13:22,tidak,1,1,check_out,permit\r\n"
      "P2,'=cmd,umum,,roster,tidak,,,,tidak,0,0,none,deny\r\n"
      "P3,Nama,,Solo,scan,ya,2023-11-15 05:13:25,2023-11-15 05:13:25,,ya,1,0,check_in,permit\r\n";
  EXPECT_EQ(recap, expected_recap);
}

TEST_F(ExportTest, UndoneRecordingCountsNowhereButStaysListed) {
  decide({.scan_id = "s1"});
  ASSERT_TRUE(record_scan_action(store(), "s1", GateAction::CheckIn, true).has_value());
  ASSERT_TRUE(revert_scan_action(store(), "s1").has_value());
  auto rows = read_export_rows(store(), "G1").value();
  ASSERT_EQ(rows.scans.size(), 1u);
  // The participant keeps a recap line because the scan row still exists; only the recorded action
  // is gone, so it reads "none" again.
  ASSERT_EQ(rows.recap.size(), 1u);
  EXPECT_EQ(rows.recap[0].in_count, 0);
  EXPECT_FALSE(rows.recap[0].first_in.has_value());
  EXPECT_EQ(rows.recap[0].action, std::optional<std::string>("none"));
}

// Marking covers exactly the rows read: rows added after the read stay
// unexported, rows with a larger id but an earlier time are marked.
TEST_F(ExportTest, MarkingFollowsLargestIdRead) {
  decide({.scan_id = "late"});
  decide({.scan_id = "early"});
  decide({.scan_id = "sim", .simulated = true});
  decide({.scan_id = "g2", .gate_id = "G2"});
  // Time order is now the reverse of id order: "early" has id 2 and time 100, "late" has id 1 and
  // time 200.
  exec("UPDATE audit_log SET timestamp = 200 WHERE scan_id = 'late';"
       "UPDATE audit_log SET timestamp = 100 WHERE scan_id = 'early'");
  auto rows = read_export_rows(store(), "G1").value();
  ASSERT_EQ(rows.scans.size(), 2u);
  // The last row read has id 1, so marking up to the last row's id would miss "early". The largest
  // id read, 2, covers both.
  EXPECT_EQ(rows.scans.back().scan_id, "late");
  decide({.scan_id = "after-read"});
  EXPECT_EQ(mark_rows_exported(store(), "G1", rows.max_audit_id).value(), 2u);
  // A repeat finds nothing left to mark, so the count is of rows changed and not of rows matched
  // by id.
  EXPECT_EQ(mark_rows_exported(store(), "G1", rows.max_audit_id).value(), 0u);
  // The three left are the simulated row, the G2 row and the row added after the read.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE synced = 0"), 3);
  EXPECT_EQ(scalar("SELECT synced FROM audit_log WHERE scan_id = 'after-read'"), 0);
}

}  // namespace
}  // namespace gate::test
