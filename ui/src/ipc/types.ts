// Records the backend sends to the page, as their JSON forms spell them.

export interface GateConfigView {
  gate_id: string | null;
  gate_code: string | null;
  device_id: string | null;
  repository_url: string;
  repository_mirrors: string[];
  poll_interval_seconds: number;
  supported_schema_versions: number[];
  provisioned: boolean;
  has_ssh_key: boolean;
}

export interface SyncStatus {
  scanner_state: string;
  configured_gate_id: string | null;
  device_id: string | null;
  gate_code: string | null;
  gate_name: string | null;
  gate_type: string | null;
  gate_mode: string | null;
  gate_qr_supported: boolean;
  gate_show_roster: boolean;
  gate_location: string | null;
  gate_date: string | null;
  gate_checkin_start: string | null;
  gate_checkout_start: string | null;
  telemetry_enabled: boolean;
  telemetry_endpoint: string;
  telemetry_interval_seconds: number;
  repository_url: string;
  repository_mirrors: string[];
  last_repository_url: string | null;
  poll_interval_seconds: number;
  active_revision: string | null;
  active_commit: string | null;
  snapshot_generated_at: string | null;
  activated_at: number | null;
  snapshot_age_seconds: number | null;
  stale: boolean;
  participant_count: number;
  acl_entry_count: number;
  photos_available: number;
  last_attempt_at: number | null;
  last_success_at: number | null;
  last_duration_seconds: number | null;
  last_result: string | null;
  last_error_category: string | null;
  last_error_message: string | null;
  consecutive_failures: number;
  active_from_disk: boolean;
  last_seeded_at: number | null;
  last_seeded_from: string | null;
  syncing: boolean;
  suspicious: boolean;
  has_previous_snapshot: boolean;
  pinned_commit: string | null;
}

export interface SyncProgress {
  phase: string;
  received_bytes: number;
  received_objects: number;
  indexed_objects: number;
  total_objects: number;
  done: boolean;
}

export interface SyncNowResult {
  success: boolean;
  activated: boolean;
  revision: string | null;
  error_category: string | null;
  error_message: string | null;
}

export interface SnapshotCommit {
  commit: string;
  revision: string | null;
  subject: string;
  timestamp: number;
}

export interface SourceProbe {
  url: string;
  position: number;
  is_mirror: boolean;
  transport: string;
  reachable: boolean;
  elapsed_seconds: number;
  commit: string | null;
  error: string | null;
}

export interface GateInfo {
  id: string;
  code: string | null;
  name: string | null;
  gate_type: string | null;
  mode: string | null;
  location: string | null;
  date: string | null;
  checkin_start: string | null;
  checkout_start: string | null;
}

export interface GateDiscovery {
  revision: string;
  commit: string;
  gates: GateInfo[];
}

export interface DiskSource {
  path: string;
  volumeLabel: string;
  removable: boolean;
  bare: boolean;
  commit: string | null;
  revision: string | null;
  generatedAt: string | null;
  gateCount: number | null;
  participantCount: number | null;
  hasConfiguredGate: boolean | null;
  matchesActive: boolean;
  error: string | null;
}

export interface SeedResult {
  commit: string;
  revision: string;
  generatedAt: string;
  bytesBefore: number;
  bytesAfter: number;
  cloned: boolean;
  activated: boolean;
}

export type Outcome = "permit" | "deny" | "unavailable";
export type GateAction = "check_in" | "check_out";

export interface GateContext {
  gate_id: string;
  gate_name: string | null;
  mode: string | null;
  gate_type: string | null;
  show_accommodation: boolean | null;
}

export interface ParticipantPreview {
  peserta_id: string;
  name: string;
  category: string | null;
  position: string | null;
  origin: string | null;
  accommodation: string | null;
  photo_available: boolean;
}

export interface PriorActivity {
  check_in_count: number;
  check_out_count: number;
  last_action: GateAction | null;
  is_inside: boolean;
}

export interface Denial {
  code: string;
  message: string;
}

export interface ScanDecision {
  scan_id: string;
  outcome: Outcome;
  source: string;
  gate_context: GateContext | null;
  credential_type: string;
  preview: ParticipantPreview | null;
  permitted_action: GateAction | "none";
  prior_activity: PriorActivity | null;
  denial: Denial | null;
  simulated: boolean;
}

export interface AttendanceRecordResult {
  scan_id: string;
  peserta_id: string;
  action: GateAction | "none";
  already_committed: boolean;
  prior_activity: PriorActivity;
}

export interface RosterEntry {
  peserta_id: string;
  name: string;
  category: string | null;
  position: string | null;
  origin: string | null;
  accommodation: string | null;
  photo_available: boolean;
  card_bound: boolean;
}

export interface AttendanceSummaryRow {
  pesertaId: string;
  outcome: string;
  action: string;
  name: string | null;
  denialMessage: string | null;
  simulated: boolean;
  credentialRef: string | null;
  lastTimestamp: number;
  checkinAt: number | null;
  checkoutAt: number | null;
  category: string | null;
  origin: string | null;
  checkInCount: number;
  checkOutCount: number;
}

export interface AuditEntry {
  audit_id: number;
  scan_id: string;
  credential_ref: string;
  credential_type: string;
  gate_id: string;
  timestamp: number;
  source: string;
  outcome: string;
  action: string;
  revision: string | null;
  peserta_id: string | null;
  name: string | null;
  denial_code: string | null;
  denial_message: string | null;
  synced: number | boolean;
  simulated: number | boolean;
  device_id: string | null;
  category: string | null;
  origin: string | null;
}

export interface AuditCounts {
  total: number;
  unsynced: number;
}

export interface ExportResult {
  folder: string;
  scans_path: string;
  summary_path: string;
  scans_rows: number;
  summary_rows: number;
  newly_marked: number;
}

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";

export interface DiagnosticEntry {
  seq: number;
  cycle: number;
  timestamp: number;
  level: LogLevel;
  stage: string;
  source: string | null;
  message: string;
}

export interface DiagnosticLogPage {
  entries: DiagnosticEntry[];
  sources: string[];
  counts: Partial<Record<LogLevel, number>>;
  cycle: number;
  path: string | null;
  droppedWrites: number;
}
