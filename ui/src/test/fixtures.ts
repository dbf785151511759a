// Small records for the tests, each overridable field by field.

import type { GateConfigView, ScanDecision, SyncStatus } from "../ipc/types";

export function gateConfig(over: Partial<GateConfigView> = {}): GateConfigView {
  return {
    gate_id: "G1",
    gate_code: "T9CP6P86",
    device_id: "dev-1",
    repository_url: "https://example.invalid/access-sync.git",
    repository_mirrors: [],
    poll_interval_seconds: 60,
    supported_schema_versions: [1],
    provisioned: true,
    has_ssh_key: false,
    ...over,
  };
}

export function syncStatus(over: Partial<SyncStatus> = {}): SyncStatus {
  return {
    scanner_state: "active",
    configured_gate_id: "G1",
    device_id: "dev-1",
    gate_code: "T9CP6P86",
    gate_name: "Gate Utama",
    gate_type: "main",
    gate_mode: "checkin_checkout",
    gate_qr_supported: true,
    gate_show_roster: true,
    gate_location: "Hall A",
    gate_date: null,
    gate_checkin_start: null,
    gate_checkout_start: null,
    telemetry_enabled: true,
    telemetry_endpoint: "https://example.invalid/telemetry",
    telemetry_interval_seconds: 30,
    repository_url: "https://example.invalid/access-sync.git",
    repository_mirrors: [],
    last_repository_url: null,
    poll_interval_seconds: 60,
    active_revision: "rev-2024-08-01-0001",
    active_commit: "a".repeat(40),
    snapshot_generated_at: null,
    activated_at: 1_700_000_000,
    snapshot_age_seconds: 120,
    stale: false,
    participant_count: 1234,
    acl_entry_count: 1300,
    photos_available: 1000,
    last_attempt_at: 1_700_000_000,
    last_success_at: 1_700_000_000,
    last_duration_seconds: 1.5,
    last_result: "activated",
    last_error_category: null,
    last_error_message: null,
    consecutive_failures: 0,
    active_from_disk: false,
    last_seeded_at: null,
    last_seeded_from: null,
    syncing: false,
    suspicious: false,
    has_previous_snapshot: false,
    pinned_commit: null,
    ...over,
  };
}

export function permit(over: Partial<ScanDecision> = {}): ScanDecision {
  return {
    scan_id: "scan-G1-1",
    outcome: "permit",
    source: "offline",
    gate_context: { gate_id: "G1", gate_name: "Gate Utama", mode: "checkin_checkout", gate_type: "main", show_accommodation: null },
    credential_type: "unknown",
    preview: {
      peserta_id: "P1",
      name: "Siti Aminah",
      category: "wilayah",
      position: "Ketua",
      origin: "Bandung",
      accommodation: null,
      photo_available: false,
    },
    permitted_action: "check_in",
    prior_activity: { check_in_count: 0, check_out_count: 0, last_action: null, is_inside: false },
    denial: null,
    simulated: false,
    ...over,
  };
}

export function denial(code: string, withPreview: boolean, over: Partial<ScanDecision> = {}): ScanDecision {
  const p = permit();
  return {
    ...p,
    scan_id: `scan-G1-${code}`,
    outcome: "deny",
    preview: withPreview ? p.preview : null,
    permitted_action: "none",
    prior_activity: null,
    denial: { code, message: `message of ${code}` },
    ...over,
  };
}
