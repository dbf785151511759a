#pragma once
// The error of every snapshot operation, the per-thread note naming the file
// being read, and the validation entries of the diagnostics log.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/log.hpp"

namespace gate {

// A category word ("io", "malformed", "path", "manifest", "schema", "counts",
// "gate", "participants", "acl"; the sync code adds "git", "config", "busy",
// "internal") and an Indonesian sentence.
//
// Constructing one writes one error entry to the diagnostics log: stage
// "validate", source = the current snapshot note of this thread, message =
// the display form. Copies and moves write nothing.
struct SnapshotError {
  std::string category;
  std::string message;

  SnapshotError(std::string category, std::string message);
  // The same without the log entry, for a failure its maker has logged
  // under a stage of its own.
  struct Unlogged {};
  SnapshotError(std::string category, std::string message, Unlogged);
  SnapshotError(const SnapshotError&) = default;
  SnapshotError(SnapshotError&&) noexcept = default;
  SnapshotError& operator=(const SnapshotError&) = default;
  SnapshotError& operator=(SnapshotError&&) noexcept = default;

  // "[<category>] <message>"
  std::string display() const;
  bool operator==(const SnapshotError&) const = default;
};

template <class T>
using SnapshotResult = std::expected<T, SnapshotError>;
using SnapshotStatus = std::expected<void, SnapshotError>;

inline std::unexpected<SnapshotError> snapshot_fail(std::string category, std::string message) {
  return std::unexpected<SnapshotError>(SnapshotError(std::move(category), std::move(message)));
}

// The per-thread note naming the snapshot file the current step reads. It is
// only the source of the diagnostics entries written here.
void set_snapshot_note(std::string_view file);
void clear_snapshot_note();
std::optional<std::string> snapshot_note();

// Sets the note for a scope and clears it on every exit.
class SnapshotNoteScope {
 public:
  explicit SnapshotNoteScope(std::string_view file) { set_snapshot_note(file); }
  ~SnapshotNoteScope() { clear_snapshot_note(); }
  SnapshotNoteScope(const SnapshotNoteScope&) = delete;
  SnapshotNoteScope& operator=(const SnapshotNoteScope&) = delete;
};

// One diagnostics entry: stage "validate", source = the current note.
void log_validation_entry(Level level, std::string_view message);

}  // namespace gate
