/*
 * Turns one gate's real ledger rows into two CSV files, one line per scan and one line per
 * participant. The work is split in three calls: read_export_rows takes both row sets from one
 * database state, write_export_files builds and writes the files without the ledger lock, and
 * mark_rows_exported then flags the rows up to the highest id that was read. That id is what ties
 * the last call to the first, because scans may be recorded in between. Cells of both files pass
 * through csv_quote, and missing values become empty cells.
 */
#include "audit/export.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include "audit/ledger_internal.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace gate {

using ledger::error_of;
using ledger::first_error;
using ledger::read_rows;
using ledger::with_prefix;

namespace {

// The UTF-8 byte order mark at the start of both files lets spreadsheet programs read names with
// non-ASCII letters as UTF-8.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Ordering by audit_id after the timestamp gives rows with equal times a fixed order, so repeated
// exports list them alike.
Expected<std::vector<ExportScanRow>> read_scan_rows(sqlite::Connection& db, std::string_view gate_id) {
  auto stmt = db.cached(
      "SELECT audit_id, scan_id, timestamp, gate_id, device_id, peserta_id, name, category, origin, outcome, "
      "action, denial_code, denial_message, revision FROM audit_log WHERE gate_id = ?1 AND simulated = 0 "
      "ORDER BY timestamp ASC, audit_id ASC");
  if (!stmt) return fail(with_prefix("Query export gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind(1, gate_id); !status) return fail(with_prefix("Query export gagal: ", status.error()));
  constexpr std::string_view kRowPrefix = "Baris export tidak valid: ";
  return read_rows(*stmt, kRowPrefix, [](const sqlite::Statement& row) -> Expected<ExportScanRow> {
    auto audit_id = row.int64(0);
    auto scan_id = row.text(1);
    auto timestamp = row.real(2);
    auto gate = row.text(3);
    auto device_id = row.optional_text(4);
    auto peserta_id = row.optional_text(5);
    auto name = row.optional_text(6);
    auto category = row.optional_text(7);
    auto origin = row.optional_text(8);
    auto outcome = row.text(9);
    auto action = row.text(10);
    auto denial_code = row.optional_text(11);
    auto denial_message = row.optional_text(12);
    auto revision = row.optional_text(13);
    if (const std::string* error =
            first_error({error_of(audit_id), error_of(scan_id), error_of(timestamp), error_of(gate),
                         error_of(device_id), error_of(peserta_id), error_of(name), error_of(category),
                         error_of(origin), error_of(outcome), error_of(action), error_of(denial_code),
                         error_of(denial_message), error_of(revision)}))
      return fail(*error);
    // The values fill the struct by position. Many neighbours have the same type, so a swapped
    // pair would compile and land in the wrong CSV column.
    return ExportScanRow{*audit_id, std::move(*scan_id), *timestamp, std::move(*gate), std::move(*device_id),
                         std::move(*peserta_id), std::move(*name), std::move(*category), std::move(*origin),
                         std::move(*outcome), std::move(*action), std::move(*denial_code),
                         std::move(*denial_message), std::move(*revision)};
  });
}

// Example: check-ins at 100 and 300 and a check-out at 200 give first_in 100, last_in 300,
// last_out 200, counts 2 and 1, and check_in as the latest action. A row with another action adds
// to neither count but can still be the latest row. Rows without a participant appear in the scan
// file alone.
Expected<std::vector<ExportRecapRow>> read_recap_rows(sqlite::Connection& db, std::string_view gate_id) {
  // Each participant's real rows at the gate summed up in one pass over the
  // participant index, then the latest of them (newest time, then highest
  // id) read from the table.
  auto stmt = db.cached(
      "SELECT r.peserta_id, l.name, l.category, l.origin, r.first_in, r.last_in, r.last_out, "
      "COALESCE(ps.is_inside, 0), l.action, l.outcome, r.in_count, r.out_count FROM ("
      " SELECT peserta_id,"
      "  MIN(CASE WHEN action = 'check_in' THEN timestamp END) AS first_in,"
      "  MAX(CASE WHEN action = 'check_in' THEN timestamp END) AS last_in,"
      "  MAX(CASE WHEN action = 'check_out' THEN timestamp END) AS last_out,"
      "  SUM(action = 'check_in') AS in_count, SUM(action = 'check_out') AS out_count"
      " FROM audit_log WHERE gate_id = ?1 AND simulated = 0 AND peserta_id IS NOT NULL GROUP BY peserta_id"
      ") AS r JOIN audit_log AS l ON l.audit_id = (SELECT audit_id FROM audit_log"
      " WHERE peserta_id = r.peserta_id AND gate_id = ?1 AND simulated = 0 ORDER BY timestamp DESC, audit_id DESC"
      " LIMIT 1) LEFT JOIN participant_state AS ps ON ps.peserta_id = r.peserta_id AND ps.gate_id = ?1 "
      "ORDER BY r.peserta_id ASC");
  if (!stmt) return fail(with_prefix("Query rekap gagal dibuat: ", stmt.error()));
  if (auto status = stmt->bind(1, gate_id); !status) return fail(with_prefix("Query rekap gagal: ", status.error()));
  constexpr std::string_view kRowPrefix = "Baris rekap tidak valid: ";
  return read_rows(*stmt, kRowPrefix, [](const sqlite::Statement& row) -> Expected<ExportRecapRow> {
    auto peserta_id = row.text(0);
    auto name = row.optional_text(1);
    auto category = row.optional_text(2);
    auto origin = row.optional_text(3);
    // The three times are NULL when the participant has no row of that action, since MIN and MAX
    // then see no value; they end as empty cells.
    auto first_in = row.optional_real(4);
    auto last_in = row.optional_real(5);
    auto last_out = row.optional_real(6);
    // A participant without a presence row at this gate reads as 0, not inside, through the outer
    // join and COALESCE.
    auto is_inside = row.int64(7);
    auto action = row.optional_text(8);
    auto outcome = row.text(9);
    auto in_count = row.int64(10);
    auto out_count = row.int64(11);
    if (const std::string* error =
            first_error({error_of(peserta_id), error_of(name), error_of(category), error_of(origin),
                         error_of(first_in), error_of(last_in), error_of(last_out), error_of(is_inside),
                         error_of(action), error_of(outcome), error_of(in_count), error_of(out_count)}))
      return fail(*error);
    return ExportRecapRow{std::move(*peserta_id), std::move(*name), std::move(*category), std::move(*origin),
                          *first_in, *last_in, *last_out, *is_inside, std::move(*action), std::move(*outcome),
                          *in_count, *out_count};
  });
}

// Tells signed numbers from formulas for csv_quote. "-5", "+62.5", ".5", "5." and "1e3" pass; "",
// "-", "1e" and "+1+1" do not.
bool is_plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the dot are counted together, so one on either side is enough, while a
  // lone "." or sign is not a number.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Text left over after the number, a space included, makes it no plain number.
  return i == text.size();
}

std::string optional_field(const std::optional<std::string>& value) { return value ? *value : std::string(); }

// An absent time and one that format_local_time cannot represent both give an empty cell.
std::string optional_time(const std::optional<double>& value) {
  return value ? format_local_time(*value) : std::string();
}

const char* yes_no(bool value) { return value ? "ya" : "tidak"; }

// Unset, empty and relative values all count as absent; a relative path would depend on the
// directory the program was started in. Whether the directory exists is not checked here.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() { return absolute_env_dir("HOME"); }

std::optional<std::filesystem::path> desktop_dir() {
  if (auto desktop = absolute_env_dir("XDG_DESKTOP_DIR")) return desktop;
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  auto desktop = *home / "Desktop";
  // ~/Desktop is taken only when it exists, whereas XDG_DESKTOP_DIR is taken as set. The
  // error_code form keeps a failed lookup from throwing; it then counts as no desktop.
  if (std::filesystem::is_directory(desktop, ec)) return desktop;
  return std::nullopt;
}

}  // namespace

// Gives nothing when neither a desktop nor an absolute HOME is found; choose_export_folder then
// goes on to the sync directory.
std::optional<std::filesystem::path> user_export_folder() {
  if (auto desktop = desktop_dir()) return desktop;
  return home_dir();
}

std::string_view category_source_word(CategorySource source) {
  switch (source) {
    case CategorySource::Scan: return "scan";
    case CategorySource::Roster: return "roster";
    // None ends in the empty text below. With no default branch, the compiler can warn when a new
    // source is added and not handled.
    case CategorySource::None: break;
  }
  return "";
}

nlohmann::ordered_json to_json(const ExportResult& value) {
  // The ordered type keeps the keys in the order they are set here.
  nlohmann::ordered_json json;
  json["folder"] = value.folder;
  json["scans_path"] = value.scans_path;
  json["summary_path"] = value.summary_path;
  json["scans_rows"] = value.scans_rows;
  json["summary_rows"] = value.summary_rows;
  json["newly_marked"] = value.newly_marked;
  return json;
}

Expected<ExportRows> read_export_rows(AuditStore& store, std::string_view gate_id) {
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  // A transaction although nothing is written: both queries then see the same database state, so
  // the recap agrees with the scan rows even if another connection writes in between.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(with_prefix("Transaksi export gagal dibuka: ", tx.error()));
  ExportRows rows;
  auto scans = read_scan_rows(db, gate_id);
  if (!scans) return fail(scans.error());
  rows.scans = std::move(*scans);
  auto recap = read_recap_rows(db, gate_id);
  if (!recap) return fail(recap.error());
  rows.recap = std::move(*recap);
  if (auto status = tx->commit(); !status) return fail(with_prefix("Transaksi export gagal disimpan: ", status.error()));
  // The rows are sorted by time, so the last one need not have the highest id: id 9 at time 150
  // comes before id 7 at time 200, and the maximum is 9.
  for (const auto& row : rows.scans) rows.max_audit_id = std::max(rows.max_audit_id, row.audit_id);
  return rows;
}

// Rows above up_to stay unmarked: with 120 as the highest id read, a scan stored as 121 while the
// files were being written waits for the next export. Rows already marked are left out, so a
// second call with the same bound returns 0.
Expected<std::uint64_t> mark_rows_exported(AuditStore& store, std::string_view gate_id, std::int64_t up_to) {
  constexpr std::string_view kPrefix = "Penandaan export gagal: ";
  auto lock = store.lock();
  if (!lock) return fail(lock.error());
  auto& db = lock->get();
  auto stmt = db.cached(
      "UPDATE audit_log SET synced = 1 WHERE gate_id = ?1 AND simulated = 0 AND synced = 0 AND audit_id <= ?2");
  if (!stmt) return fail(with_prefix(kPrefix, stmt.error()));
  auto status = stmt->bind_all(gate_id, up_to);
  if (status) status = stmt->run();
  if (!status) return fail(with_prefix(kPrefix, status.error()));
  // The lock is still held, so the number belongs to the UPDATE above and not to another
  // operation's statement.
  return static_cast<std::uint64_t>(db.changes());
}

CategoryWithSource category_with_source(const std::optional<std::string>& peserta_id,
                                        const std::optional<std::string>& category,
                                        const std::optional<std::string>& origin, const CategoryLookup& lookup) {
  // One value on the scan row is enough to use that row alone; the two sources are not mixed. A
  // scan with category "VIP" and no origin gives "VIP" and an empty origin, even if the roster
  // knows the origin.
  if (category || origin) return {optional_field(category), optional_field(origin), CategorySource::Scan};
  // Rows without a participant have nothing to look up, and calling an empty std::function would
  // throw.
  if (peserta_id && lookup) {
    if (auto found = lookup(*peserta_id); found && (found->category || found->origin))
      return {optional_field(found->category), optional_field(found->origin), CategorySource::Roster};
  }
  return {};
}

// Spreadsheet programs take a cell that starts with one of these characters as a formula or drop
// the character, so a leading apostrophe turns it into text. "=1+1" becomes "'=1+1", while the
// plain number "-5" stays a number.
std::string csv_quote(std::string_view field) {
  std::string value;
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r') &&
      !is_plain_number(field))
    value = "'";
  value += field;
  // Tested after the apostrophe was added, so that it ends up inside the quotes: =A,B is written
  // as "'=A,B".
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string write_csv_row(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += csv_quote(fields[i]);
  }
  // Each row ends in CRLF, the last one too, so rows can simply be appended to one another.
  line += "\r\n";
  return line;
}

namespace {

// Local time in the given strftime form; nothing when not representable.
std::optional<std::string> local_time_text(double unix_seconds, const char* format) {
  // NaN must be caught here, because both range comparisons below are false for it.
  if (!std::isfinite(unix_seconds)) return std::nullopt;
  // Cuts towards zero: 1700000000.9 becomes 1700000000 and -0.5 becomes 0.
  const double whole = std::trunc(unix_seconds);
  // Keep within what time_t and the broken-down year can hold.
  if (whole < -67767976233316800.0 || whole > 67767976233316800.0) return std::nullopt;
  // Converting a double outside the target's range is undefined behaviour, so the range check has
  // to come first.
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  char buffer[96];
  const std::size_t size = std::strftime(buffer, sizeof buffer, format, &tm);
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
  if (size == 0) return std::nullopt;
  return std::string(buffer, size);
}

}  // namespace

// Uses the device's time zone and writes no offset, so the same moment reads differently on a
// device set to another zone.
std::string format_local_time(double unix_seconds) {
  return local_time_text(unix_seconds, "%Y-%m-%d %H:%M:%S").value_or(std::string());
}

// Builds the gate's part of the file names. "Pintu #3" becomes "Pintu--3": inner dashes are kept
// one for one, those at the ends are cut, so "#A#" becomes "A". An id with no ASCII letter or
// digit, or an empty one, becomes "gate".
std::string export_gate_label(std::string_view gate_id) {
  // One "-" per character: a multi-byte UTF-8 character is one dash.
  std::string label;
  // decode_utf8 sets length to the bytes it used, and the loop moves on by that much, not by one
  // byte.
  for (std::size_t pos = 0; pos < gate_id.size();) {
    std::size_t length = 1;
    bool valid = false;
    const char32_t c = decode_utf8(gate_id, pos, length, valid);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    // The cast loses nothing, since only ASCII letters and digits are kept.
    label += keep ? static_cast<char>(c) : '-';
    pos += length;
  }
  const auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return "gate";
  const auto last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

// Writes the recap first and the scans second; if the second write fails, the recap file stays on
// disk and the caller gets the error, with no rows marked. One time stamp serves both names, so
// the files of one export can be matched.
Expected<ExportResult> write_export_files(const std::filesystem::path& folder, std::string_view gate_id, double now,
                                          const ExportRows& rows, const CategoryLookup& lookup) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Folder tujuan tidak dapat dibuat: " + ec.message());
  auto stamp = local_time_text(now, "%Y%m%d-%H%M%S");
  if (!stamp) return fail("Waktu sistem tidak terbaca.");
  const std::string label = export_gate_label(gate_id);
  const auto scans_path = folder / ("kehadiran-gate-" + label + "-" + *stamp + ".csv");
  const auto summary_path = folder / ("rekap-gate-" + label + "-" + *stamp + ".csv");

  std::string recap(kBom);
  recap += write_csv_row({"peserta_id", "nama", "kategori", "asal", "sumber_kategori", "pernah_masuk",
                          "masuk_pertama", "masuk_terakhir", "keluar_terakhir", "masih_di_dalam", "jumlah_masuk",
                          "jumlah_keluar", "aksi_terakhir", "hasil_terakhir"});
  for (const auto& row : rows.recap) {
    const auto category = category_with_source(row.peserta_id, row.category, row.origin, lookup);
    // The order of the values must follow the header row above, as nothing else links a value to
    // its column. "pernah_masuk" comes from the check-in count, so a participant with denied scans
    // alone reads "tidak".
    recap += write_csv_row({row.peserta_id, optional_field(row.name), category.category, category.origin,
                            std::string(category_source_word(category.source)), yes_no(row.in_count >= 1),
                            optional_time(row.first_in), optional_time(row.last_in), optional_time(row.last_out),
                            yes_no(row.is_inside != 0), std::to_string(row.in_count), std::to_string(row.out_count),
                            optional_field(row.action), row.outcome});
  }
  if (auto status = write_file_atomic(summary_path, recap); !status)
    return fail("Berkas rekap gagal ditulis: " + status.error());

  std::string scans(kBom);
  scans += write_csv_row({"audit_id", "waktu", "gate_id", "device_id", "peserta_id", "nama", "kategori", "asal",
                          "sumber_kategori", "hasil", "aksi", "kode_penolakan", "alasan_penolakan", "revisi",
                          "scan_id"});
  for (const auto& row : rows.scans) {
    // The same rule as in the recap, but applied to this scan's own values, so one participant can
    // show different categories or sources on different lines.
    const auto category = category_with_source(row.peserta_id, row.category, row.origin, lookup);
    scans += write_csv_row({std::to_string(row.audit_id), format_local_time(row.timestamp), row.gate_id,
                            optional_field(row.device_id), optional_field(row.peserta_id), optional_field(row.name),
                            category.category, category.origin, std::string(category_source_word(category.source)),
                            row.outcome, row.action, optional_field(row.denial_code),
                            optional_field(row.denial_message), optional_field(row.revision), row.scan_id});
  }
  if (auto status = write_file_atomic(scans_path, scans); !status)
    return fail("Berkas kehadiran gagal ditulis: " + status.error());

  // newly_marked is not set here; the caller fills it in after marking. The row counts leave out
  // the header lines.
  ExportResult result;
  result.folder = folder.string();
  result.scans_path = scans_path.string();
  result.summary_path = summary_path.string();
  result.scans_rows = rows.scans.size();
  result.summary_rows = rows.recap.size();
  return result;
}

}  // namespace gate
