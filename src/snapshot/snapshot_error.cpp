/*
 * Keeps one file note per thread and passes it as the source of the diagnostics entries written
 * here, so a failure deep inside a reader is logged under its file without the path being handed
 * down.
 */
#include "snapshot/snapshot_error.hpp"

namespace gate {

namespace {
thread_local std::optional<std::string> t_note;
}

SnapshotError::SnapshotError(std::string category_in, std::string message_in)
    : category(std::move(category_in)), message(std::move(message_in)) {
  const std::optional<std::string> note = t_note;
  log_diagnostic(Level::Error, stage::kValidate,
                 note ? std::optional<std::string_view>(*note) : std::nullopt, display());
}

SnapshotError::SnapshotError(std::string category_in, std::string message_in, Unlogged)
    : category(std::move(category_in)), message(std::move(message_in)) {}

std::string SnapshotError::display() const { return "[" + category + "] " + message; }

void set_snapshot_note(std::string_view file) { t_note = std::string(file); }
// Leaves no note at all instead of bringing back an earlier one, so the end of an inner note scope
// also drops the outer file's name.
void clear_snapshot_note() { t_note.reset(); }
std::optional<std::string> snapshot_note() { return t_note; }

void log_validation_entry(Level level, std::string_view message) {
  const std::optional<std::string> note = t_note;
  log_diagnostic(level, stage::kValidate, note ? std::optional<std::string_view>(*note) : std::nullopt, message);
}

}  // namespace gate
