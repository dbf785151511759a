#pragma once
// The attendance export: the configured gate's non-simulated scan log and a
// per-participant recap as two CSV files (UTF-8 with BOM, CRLF lines, local
// times) in a folder the operator can reach, and the marking of the exported
// rows. Rows are marked only after both files are written, up to the largest
// audit_id that was read, so a failed write never hides a row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_store.hpp"
#include "platform/expected.hpp"

namespace gate {

struct AppState;
struct ActiveSnapshot;

struct ExportScanRow {
  std::int64_t audit_id = 0;
  std::string scan_id;
  double timestamp = 0;
  std::string gate_id;
  std::optional<std::string> device_id;
  std::optional<std::string> peserta_id;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> origin;
  std::string outcome;
  std::string action;
  std::optional<std::string> denial_code;
  std::optional<std::string> denial_message;
  std::optional<std::string> revision;
};

struct ExportRecapRow {
  std::string peserta_id;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> origin;
  std::optional<double> first_in;
  std::optional<double> last_in;
  std::optional<double> last_out;
  std::int64_t is_inside = 0;
  std::optional<std::string> action;
  std::string outcome;
  std::int64_t in_count = 0;
  std::int64_t out_count = 0;
};

struct ExportRows {
  std::vector<ExportScanRow> scans;   // by timestamp, then audit_id
  std::vector<ExportRecapRow> recap;  // by participant id
  std::int64_t max_audit_id = 0;      // the largest audit_id read (0 without rows)
};

enum class CategorySource { Scan, Roster, None };
std::string_view category_source_word(CategorySource source);  // "scan", "roster", ""

struct ParticipantCategory {
  std::optional<std::string> category;
  std::optional<std::string> origin;
};
using CategoryLookup = std::function<std::optional<ParticipantCategory>(std::string_view peserta_id)>;

struct CategoryWithSource {
  std::string category;
  std::string origin;
  CategorySource source = CategorySource::None;
};

struct ExportResult {
  std::string folder;
  std::string scans_path;
  std::string summary_path;
  std::uint64_t scans_rows = 0;
  std::uint64_t summary_rows = 0;
  std::uint64_t newly_marked = 0;
};

// Keys: folder, scans_path, summary_path, scans_rows, summary_rows, newly_marked.
nlohmann::ordered_json to_json(const ExportResult& value);

// Reads the gate's non-simulated rows and the recap in one transaction;
// marks nothing.
Expected<ExportRows> read_export_rows(AuditStore& store, std::string_view gate_id);
// Marks this gate's unexported non-simulated rows with audit_id <= up_to as
// exported; returns the number of rows changed.
// Failure: "Penandaan export gagal: " + SQLite's text.
Expected<std::uint64_t> mark_rows_exported(AuditStore& store, std::string_view gate_id, std::int64_t up_to);

// Writes the recap file, then the scans file, into the folder (created with
// its parents). The result's newly_marked is 0; the caller sets it.
Expected<ExportResult> write_export_files(const std::filesystem::path& folder, std::string_view gate_id, double now,
                                          const ExportRows& rows, const CategoryLookup& lookup);

CategoryWithSource category_with_source(const std::optional<std::string>& peserta_id,
                                        const std::optional<std::string>& category,
                                        const std::optional<std::string>& origin, const CategoryLookup& lookup);
// The category and origin of a participant of the snapshot, if it has one.
std::optional<ParticipantCategory> snapshot_category_of(const ActiveSnapshot* snapshot, std::string_view peserta_id);

// CSV pieces. A cell starting with "=", "+", "-", "@", tab or CR that is not a
// plain number gets a leading apostrophe, so no cell runs as a formula; a
// cell with ",", a double quote, CR or LF is quoted with inner quotes doubled.
std::string csv_quote(std::string_view field);
std::string write_csv_row(const std::vector<std::string>& fields);  // ends with CR LF
// "%Y-%m-%d %H:%M:%S" in local time, seconds truncated towards zero; empty
// when the time cannot be represented.
std::string format_local_time(double unix_seconds);
// ASCII letters and digits kept, every other character "-", dashes trimmed at
// both ends; "gate" when nothing is left.
std::string export_gate_label(std::string_view gate_id);

// The user's folder for exports: $XDG_DESKTOP_DIR, else ~/Desktop when it
// exists, else the home folder; nothing when no home can be found.
std::optional<std::filesystem::path> user_export_folder();
// The export folder: user_export_folder(), else "export" in the access-sync
// directory.
Expected<std::filesystem::path> choose_export_folder(const AppState& state);

// The command body.
Expected<ExportResult> export_attendance(const AppState& state);

}  // namespace gate
