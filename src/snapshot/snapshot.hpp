#pragma once
// The access snapshot as the rest of the station uses it: one header over
// the snapshot module's parts.
//
//   snapshot_error.hpp    SnapshotError, the per-thread file note
//   snapshot_source.hpp   reading snapshot files from a commit tree or a
//                         working tree, size limits, path and envelope rules
//   manifest.hpp          meta.json and gates.json
//   credential.hpp        normalize_credential
//   tables.hpp            the lookup tables (participants, ACL, owners,
//                         other gates)
//   validation.hpp        validate_snapshot, ValidatedSnapshot, ActiveSnapshot
//   decision_records.hpp  the active-snapshot slot and the decision records
//
// Internal to the module: participants_reader.hpp (peserta.json),
// acl_reader.hpp (the ACL files), stream_handler.hpp (the streaming
// readers' base), snapshot_store.hpp (the tables' storage).
#include "snapshot/credential.hpp"
#include "snapshot/decision_records.hpp"
#include "snapshot/manifest.hpp"
#include "snapshot/snapshot_error.hpp"
#include "snapshot/snapshot_source.hpp"
#include "snapshot/tables.hpp"
#include "snapshot/validation.hpp"
