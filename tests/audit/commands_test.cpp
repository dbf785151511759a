// The ledger's command bodies against a real ledger, a real validated
// snapshot in the shared state, and the diagnostics log.
#include <gtest/gtest.h>

#include <cstdlib>

#include "state/app_state.hpp"
#include "audit/exchange.hpp"
#include "audit/export.hpp"
#include "audit/queries.hpp"
#include "audit/recording.hpp"
#include "diagnostics/log.hpp"
#include "ledger_fixture.hpp"
#include "snapshot/snapshot.hpp"
#include "support/git/snapshot_builder.hpp"

namespace gate::test {
namespace {

// Reads the newest entry's sequence number, so that log_since can later return just what was
// written after this moment. An empty log gives 0, which makes log_since take entries from number
// 1 on.
std::uint64_t log_mark() {
  const auto page = get_diagnostic_log(DiagnosticLogQuery{1, 0, std::nullopt, std::nullopt});
  return page["entries"].empty() ? 0 : page["entries"][0]["seq"].get<std::uint64_t>();
}

// "<level> <stage> <message>" of the scan-stage entries written after the
// mark, oldest first.
std::vector<std::string> log_since(std::uint64_t mark) {
  const auto page = get_diagnostic_log(DiagnosticLogQuery{5000, 0, std::nullopt, std::nullopt});
  std::vector<std::string> lines;
  for (const auto& e : page["entries"]) {
    // The comparison is strict, so the marked entry itself stays out, and entries of other stages
    // are dropped so that the tests can compare whole lists. The page comes newest first;
    // inserting each line at the front turns it into writing order.
    if (e["seq"].get<std::uint64_t>() > mark && e["stage"] == "scan")
      lines.insert(lines.begin(), e["level"].get<std::string>() + " " + e["stage"].get<std::string>() + " " +
                                      e["message"].get<std::string>());
  }
  return lines;
}

class CommandsTest : public LedgerTest {
 protected:
  // The base fixture goes first because store_ and dir_, used below, come from it. State and
  // fixture then share one ledger: what decide() or exec() changes is what the commands see.
  void SetUp() override {
    LedgerTest::SetUp();
    SyncConfig config = default_sync_config();
    config.gate_id = "G1";
    state_ = make_app_state(config);
    **state_.db->lock() = store_;
    **state_.sync_dir->lock() = dir_ / "access-sync";
  }

  // Installs small_snapshot() validated for G1, with G1's mode as given.
  void install_snapshot(const std::optional<std::string>& mode) {
    // Each call renders into its own numbered tree, such as tree-1 and then tree-2, so a test can
    // install several snapshots without files of an earlier one being validated with the later
    // one.
    SnapshotSpec spec = small_snapshot();
    spec.gates[0].mode = mode;
    const auto root = dir_ / ("tree-" + std::to_string(++trees_));
    write_working_tree(render_snapshot(spec), root);
    auto validated = validate_snapshot(WorkingTreeSource(root), "G1", {1});
    // A failed ASSERT leaves just this helper, not the calling test, which would then run on with
    // the previous snapshot or none.
    ASSERT_TRUE(validated.has_value());
    install_active_snapshot(**state_.snapshot->lock(), std::move(*validated));
  }

  // Copies the shared pointer while the lock is held. The caller's copy keeps the snapshot alive
  // even if the slot is replaced afterwards. Call install_snapshot first, because the result gets
  // dereferenced.
  std::shared_ptr<const ActiveSnapshot> snapshot() { return (*state_.snapshot->lock())->snapshot; }

  AppState state_;
  int trees_ = 0;
};

// Walks one scan through its whole life: refused without a snapshot, recorded, repeated, refused
// for a second action, undone, and refused a second undo.
TEST_F(CommandsTest, RecordAndUndoWriteTheirLogLines) {
  decide({.scan_id = "s1"});
  auto mark = log_mark();
  EXPECT_EQ(record_attendance(state_, "s1", GateAction::CheckIn).error(), "Belum ada snapshot aktif.");
  EXPECT_TRUE(log_since(mark).empty());

  install_snapshot("checkin_checkout");
  ASSERT_TRUE(record_attendance(state_, "s1", GateAction::CheckIn).has_value());
  // Repeating the same action is a success flagged already_committed, and the counts stay at
  // checkIn=1. A different action on the same scan is an error, since a scan carries one action at
  // a time.
  ASSERT_TRUE(record_attendance(state_, "s1", GateAction::CheckIn).value().already_committed);
  EXPECT_FALSE(record_attendance(state_, "s1", GateAction::CheckOut).has_value());
  **state_.snapshot->lock() = ActiveSnapshotSlot{};  // undo works without a snapshot
  ASSERT_TRUE(undo_attendance(state_, "s1").has_value());
  EXPECT_FALSE(undo_attendance(state_, "s1").has_value());
  // The mark dates from before the first refused call, so this exact list also shows that a
  // missing snapshot leaves no line. Refusals and undos are logged as warn, recordings and repeats
  // as info.
  EXPECT_EQ(log_since(mark),
            (std::vector<std::string>{
                "info scan Catat check_in peserta=P1 scan=s1 (checkIn=1 checkOut=0 diDalam=true)",
                "info scan Catat check_in peserta=P1 scan=s1 [ulangan] (checkIn=1 checkOut=0 diDalam=true)",
                "warn scan Pencatatan ditolak: E-DUPLICATE-SCAN: Pemindaian ini sudah dicatat sebagai check_in.",
                "warn scan Batal check_in peserta=P1 scan=s1 (checkIn=0 checkOut=0 diDalam=false)",
                "warn scan Pembatalan ditolak: E-NOT-RECORDED: Pemindaian ini belum dicatat.",
            }));
}

// Covers a decision that was answered while its row could not be written. The failed
// record_evaluation leaves the decision remembered in memory, and record_attendance tries to store
// it again before it records the action.
TEST_F(CommandsTest, AnsweredDecisionWhoseRowFailedIsStoredBeforeItIsRecorded) {
  install_snapshot("checkin_checkout");
  // Every write to the scan log fails, as on a full disk.
  exec("CREATE TEMP TRIGGER refuse_scans BEFORE INSERT ON audit_log "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // A TEMP trigger exists only on the connection that created it, so this failure also shows that
  // exec() and the store use the same one.
  ASSERT_FALSE(record_evaluation(*store_, make_decision({.scan_id = "s1"}), "sha256:0123456789ab",
                                 std::string("rev-1")));
  // Taken after the decision and before any successful write, so it is an upper bound for the
  // decision's own time. The check on the stored timestamp below relies on this order.
  const double decided_by = ledger_now();

  // The fault lasts: the recording says why, in the ledger's E- form.
  auto mark = log_mark();
  auto refused = record_attendance(state_, "s1", GateAction::CheckIn);
  ASSERT_FALSE(refused);
  const std::string refusal =
      "E-LEDGER-WRITE: Pemindaian ini belum tersimpan di database audit dan gagal disimpan ulang (SQLite: database "
      "or disk is full); kehadiran belum dicatat. Periksa ruang disk, lalu coba lagi.";
  EXPECT_EQ(refused.error(), refusal);
  // The failed second attempt logs the SQLite cause as an error first, then the refusal as a
  // warning with the same text the caller got.
  EXPECT_EQ(log_since(mark),
            (std::vector<std::string>{
                "error scan Baris keputusan pemindaian s1 masih gagal disimpan ke database audit: database or disk "
                "is full",
                "warn scan Pencatatan ditolak: " + refusal,
            }));

  // The fault passes: the remembered decision is stored, then recorded.
  exec("DROP TRIGGER refuse_scans");
  auto recorded = record_attendance(state_, "s1", GateAction::CheckIn);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->peserta_id, "P1");
  // One row must match all the conditions at once: the late insert kept the permit and the gate of
  // the decision, and the check-in was then written onto that same row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE scan_id = 's1' AND action = 'check_in' AND "
                   "outcome = 'permit' AND gate_id = 'G1'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attendance_events WHERE scan_id = 's1'"), 1);
  // Both sides are cut to whole seconds. A decision at 100.7 with a bound of 100.9 compares as 100
  // <= 100, where the uncut bound would not fit the integer column.
  EXPECT_LE(scalar("SELECT CAST(timestamp AS INTEGER) FROM audit_log WHERE scan_id = 's1'"),
            static_cast<std::int64_t>(decided_by))
      << "the row keeps the time of the decision";
  // An id with neither a row nor a remembered decision is refused as unknown, so the retry cannot
  // invent a scan.
  EXPECT_TRUE(record_attendance(state_, "never-decided", GateAction::CheckIn).error().starts_with("E-UNKNOWN-SCAN"));
}

// The mode is matched exactly: only "checkin_only" turns check-out off, while the upper-case
// spelling and a missing mode both leave it on.
TEST_F(CommandsTest, GateModeDecidesCheckoutAndPresenceTracking) {
  struct Case {
    std::optional<std::string> mode;
    bool checkout_allowed;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"checkin_only", false}, {"CHECKIN_ONLY", true}, {std::nullopt, true}}) {
    install_snapshot(c.mode);
    const std::string in = "in" + std::to_string(n), out = "out" + std::to_string(n);
    // The increment comes last, so one pass uses in0, out0 and Q0, and the next in1, out1 and Q1.
    // Fresh participants keep presence from an earlier mode out of the result.
    const std::string peserta = "Q" + std::to_string(n++);
    decide({.scan_id = in, .peserta_id = peserta});
    decide({.scan_id = out, .peserta_id = peserta});
    auto recorded = record_attendance(state_, in, GateAction::CheckIn);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    // The returned activity already includes the check-in just made. A gate without check-out does
    // not track who is inside, since nobody could ever leave, so there it stays false.
    EXPECT_EQ(recorded->prior_activity.is_inside, c.checkout_allowed);
    auto checkout = record_attendance(state_, out, GateAction::CheckOut);
    EXPECT_EQ(checkout.has_value(), c.checkout_allowed);
    if (!c.checkout_allowed) {
      EXPECT_EQ(checkout.error(), "E-CHECKOUT-UNSUPPORTED: Gate ini hanya melayani check-in.");
    }
  }
}

TEST_F(CommandsTest, LedgerNotReadyAndEmptySummaryWithoutGate) {
  **state_.db->lock() = nullptr;
  // With a snapshot in place, the refusals below can only be about the ledger and not about a
  // missing snapshot.
  install_snapshot(std::nullopt);
  EXPECT_EQ(record_attendance(state_, "s1", GateAction::CheckIn).error(), "Database lokal belum siap.");
  EXPECT_EQ(undo_attendance(state_, "s1").error(), "Database lokal belum siap.");
  EXPECT_EQ(get_audit_counts(state_).error(), "Database lokal belum siap.");
  EXPECT_EQ(get_attendance_summary(state_).error(), "Database lokal belum siap.");
  (*state_.config->lock())->gate_id.reset();
  // The ledger is still null here, yet the call succeeds: the gate is looked at before the
  // database, and no gate means an empty summary rather than an error.
  auto summary = get_attendance_summary(state_);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->empty());
}

TEST_F(CommandsTest, QueriesAndPurgeThroughState) {
  decide({.scan_id = "a"});
  decide({.scan_id = "b", .peserta_id = "P2", .gate_id = "G2", .simulated = true});
  EXPECT_EQ(get_audit_counts(state_).value().total, 2);
  EXPECT_EQ(get_audit_log(state_, 1, 0).value().size(), 1u);
  // The largest unsigned value does not fit SQLite's signed 64-bit integers. A plain cast would
  // make it -1, which SQLite reads as no limit, or as offset 0. The offset case below would then
  // return both rows instead of none.
  EXPECT_EQ(get_audit_log(state_, std::numeric_limits<std::uint64_t>::max(), 0).value().size(), 2u);
  EXPECT_TRUE(get_audit_log(state_, 200, std::numeric_limits<std::uint64_t>::max()).value().empty());
  EXPECT_EQ(query_history(state_, "P2").value().size(), 1u);
  // Row b is simulated and belongs to G2, so the summary for G1 holds one participant, although
  // total above counted both rows.
  EXPECT_EQ(get_attendance_summary(state_).value().size(), 1u);
  auto mark = log_mark();
  EXPECT_EQ(purge_simulated_scans(state_).value(), 1u);
  // A purge that finds nothing is still a success and still writes its log line, with a count of
  // 0.
  EXPECT_EQ(purge_simulated_scans(state_).value(), 0u);
  EXPECT_EQ(log_since(mark), (std::vector<std::string>{"info scan 1 catatan simulasi dihapus.",
                                                       "info scan 0 catatan simulasi dihapus."}));
}

TEST_F(CommandsTest, MergeJudgesParticipantsAgainstTheSnapshot) {
  install_snapshot(std::nullopt);
  std::vector<AttendanceEvent> events = {
      {"e1", "x1", "P2", "G1", "dev-B", "check_in", 10.0, std::nullopt, true, std::nullopt},
      {"e2", "x2", "P9", "G1", "dev-B", "check_in", 10.0, std::nullopt, true, std::nullopt},
  };
  // The snapshot itself decides who is known: P2 is in it and P9 is not, and the two events differ
  // in nothing else that matters. The temporary pointer lives until the end of the full
  // expression, so the reference stays valid during the merge.
  auto counts = merge_hub_events(store(), "G1", std::span<const AttendanceEvent>(events), *snapshot());
  ASSERT_TRUE(counts.has_value()) << counts.error();
  // The counts are, in order, new events, newly applied revocations, duplicates and rejected
  // events. The unknown participant is counted and does not fail the merge.
  EXPECT_EQ(*counts, (IngestCounts{1, 0, 0, 1}));
}

class ExportCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    desktop_ = dir_ / "Desktop-xdg";
    // Both variables point into the test's own directory, so exports stay off the real desktop.
    // Neither folder is created here, which lets a test see whether the export made one.
    setenv("XDG_DESKTOP_DIR", desktop_.c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_DESKTOP_DIR"); }
  std::filesystem::path desktop_;
};

// Neither a simulated row nor a row of another gate is enough for an export, and each refusal must
// come before the folder is created or a row is marked.
TEST_F(ExportCommandTest, RefusesWithoutGateOrRows) {
  decide({.scan_id = "sim", .simulated = true});
  decide({.scan_id = "elsewhere", .gate_id = "G2"});
  EXPECT_EQ(export_attendance(state_).error(), "Belum ada catatan kehadiran di gate ini.");
  (*state_.config->lock())->gate_id.reset();
  EXPECT_EQ(export_attendance(state_).error(), "Gate belum diprovisioning; belum ada kehadiran untuk diekspor.");
  EXPECT_EQ(get_audit_counts(state_).value().unsynced, 2);
  EXPECT_FALSE(std::filesystem::exists(desktop_));
}

TEST_F(ExportCommandTest, ExportsMarksAndLogs) {
  install_snapshot(std::nullopt);
  decide({.scan_id = "s1", .peserta_id = "P2"});  // no category on the row: the roster's is used
  decide({.scan_id = "s2", .peserta_id = "P1", .category = "vip"});
  decide({.scan_id = "sim", .peserta_id = "P1", .simulated = true});
  auto mark = log_mark();
  auto first = export_attendance(state_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->folder, desktop_.string());
  EXPECT_EQ(first->scans_rows, 2u);
  EXPECT_EQ(first->summary_rows, 2u);
  EXPECT_EQ(first->newly_marked, 2u);
  const std::string scans = read_text(first->scans_path);
  // The field after the category's neighbour names its source: "roster" when the row had none and
  // the snapshot filled it in, "scan" when the row's own category, here vip, was kept.
  EXPECT_NE(scans.find(",P2,Nama,wilayah,Jakarta,roster,"), std::string::npos) << scans;
  EXPECT_NE(scans.find(",P1,Nama,vip,,scan,"), std::string::npos) << scans;
  // The dump is compared as text, so the key order matters too, and it is not alphabetical:
  // newly_marked comes last.
  EXPECT_EQ(to_json(*first).dump(), R"({"folder":")" + desktop_.string() + R"(","scans_path":")" +
                                        first->scans_path + R"(","summary_path":")" + first->summary_path +
                                        R"(","scans_rows":2,"summary_rows":2,"newly_marked":2})");
  EXPECT_EQ(log_since(mark), (std::vector<std::string>{"info scan Export kehadiran: 2 baris scan, 2 peserta, 2 baris "
                                                       "ditandai terekspor \u2192 " +
                                                       desktop_.string()}));
  // Marking does not take rows out of later exports. The second run writes the same two rows again
  // but finds none left to mark.
  auto second = export_attendance(state_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->scans_rows, 2u);
  EXPECT_EQ(second->newly_marked, 0u);
  EXPECT_EQ(get_audit_counts(state_).value().unsynced, 1);  // the simulated row
}

// Files that cannot be written leave every row unexported.
TEST_F(ExportCommandTest, FailedWriteMarksNothing) {
  decide({.scan_id = "s1"});
  // A plain file at the folder's path makes creating the directory fail for any user, where
  // removed permissions would not stop root.
  write_text(desktop_, "a file where the folder should be");
  auto result = export_attendance(state_);
  ASSERT_FALSE(result.has_value());
  // rfind with position 0 is a prefix test; the reason that follows comes from the system and may
  // vary.
  EXPECT_EQ(result.error().rfind("Folder tujuan tidak dapat dibuat: ", 0), 0u) << result.error();
  EXPECT_EQ(get_audit_counts(state_).value().unsynced, 1);
}

// Takes the candidates away one at a time to show their order: XDG_DESKTOP_DIR, then HOME, then an
// export folder inside access-sync, and an error when that directory is unset too.
TEST_F(ExportCommandTest, FolderFallsBackToHomeThenAccessSync) {
  unsetenv("XDG_DESKTOP_DIR");
  std::filesystem::create_directories(dir_ / "home");
  EXPECT_EQ(choose_export_folder(state_).value(), dir_ / "home");
  unsetenv("HOME");
  EXPECT_EQ(choose_export_folder(state_).value(), dir_ / "access-sync" / "export");
  **state_.sync_dir->lock() = std::nullopt;
  EXPECT_EQ(choose_export_folder(state_).error(), "Direktori access-sync belum siap.");
}

}  // namespace
}  // namespace gate::test
