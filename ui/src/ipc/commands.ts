// One wrapper per backend command the UI calls, one subscription per pushed
// event, and the shell's open facility. Each wrapper sends exactly the
// argument keys of its command, in camelCase, and returns the call's promise
// unchanged. "?? null" marks the arguments that go out as null when absent.

import { invoke, listen, type Unlisten } from "./client";
import type {
  AttendanceRecordResult,
  AuditCounts,
  AuditEntry,
  AttendanceSummaryRow,
  DiagnosticLogPage,
  DiskSource,
  ExportResult,
  GateAction,
  GateConfigView,
  GateDiscovery,
  LogLevel,
  RosterEntry,
  ScanDecision,
  SeedResult,
  SnapshotCommit,
  SourceProbe,
  SyncNowResult,
  SyncProgress,
  SyncStatus,
} from "./types";

export interface SetGateConfigArgs {
  gateId: string | null;
  gateCode?: string | null;
  repositoryUrl?: string | null;
  repositoryMirrors?: string[] | null;
  sshPrivateKey?: string | null;
  sshKeyPassphrase?: string | null;
  pollIntervalSeconds?: number | null;
  deferSync?: boolean | null;
}

export interface DiscoverGatesArgs {
  repositoryUrl?: string | null;
  repositoryMirrors?: string[] | null;
  sshPrivateKey?: string | null;
  sshKeyPassphrase?: string | null;
  localOnly?: boolean;
}

export interface DiagnosticLogArgs {
  limit?: number;
  offset?: number;
  source?: string | null;
  minLevel?: LogLevel | null;
}

export const getGateConfig = () => invoke<GateConfigView>("get_gate_config");

export const setGateConfig = (a: SetGateConfigArgs) =>
  invoke<GateConfigView>("set_gate_config", {
    gateId: a.gateId ?? null,
    gateCode: a.gateCode ?? null,
    repositoryUrl: a.repositoryUrl ?? null,
    repositoryMirrors: a.repositoryMirrors ?? null,
    sshPrivateKey: a.sshPrivateKey ?? null,
    sshKeyPassphrase: a.sshKeyPassphrase ?? null,
    pollIntervalSeconds: a.pollIntervalSeconds ?? null,
    deferSync: a.deferSync ?? null,
  });

export const cancelSync = () => invoke<null>("cancel_sync");

export const recentSnapshotCommits = (limit = 5) => invoke<SnapshotCommit[]>("recent_snapshot_commits", { limit });

export const probeRepositorySources = () => invoke<SourceProbe[]>("probe_repository_sources");

export const discoverGates = (a: DiscoverGatesArgs = {}) =>
  invoke<GateDiscovery>("discover_gates", {
    repositoryUrl: a.repositoryUrl ?? null,
    repositoryMirrors: a.repositoryMirrors ?? null,
    sshPrivateKey: a.sshPrivateKey ?? null,
    sshKeyPassphrase: a.sshKeyPassphrase ?? null,
    localOnly: a.localOnly ?? false,
  });

export const detectDiskSources = () => invoke<DiskSource[]>("detect_disk_sources");

export const inspectDiskPath = (path: string) => invoke<DiskSource>("inspect_disk_path", { path });

export const seedFromDisk = (path: string, activate = false) =>
  invoke<SeedResult>("seed_from_disk", { path, activate });

export const getSyncStatus = () => invoke<SyncStatus>("get_sync_status");

export const syncNow = () => invoke<SyncNowResult>("sync_now");

export const rollbackSnapshot = () => invoke<SyncStatus>("rollback_snapshot");

export const resetSyncBindings = () => invoke<SyncStatus>("reset_sync_bindings");

export const resetDevice = () => invoke<GateConfigView>("reset_device");

export const evaluateCredential = (value: string, credentialType: "rfid" | "qr" | "unknown" = "unknown") =>
  invoke<ScanDecision>("evaluate_credential", { value, credentialType });

/** Whose credential the token is (a participant id, or null), read from the snapshot: nothing is decided, logged or recorded. */
export const identifyCredential = (value: string) => invoke<string | null>("identify_credential", { value });

export const recordAttendance = (scanId: string, action: GateAction) =>
  invoke<AttendanceRecordResult>("record_attendance", { scanId, action });

export const undoAttendance = (scanId: string) => invoke<AttendanceRecordResult>("undo_attendance", { scanId });

export const purgeSimulatedScans = () => invoke<number>("purge_simulated_scans");

export const getGateRoster = () => invoke<RosterEntry[]>("get_gate_roster");

export const simulateScan = (pesertaId: string) => invoke<ScanDecision>("simulate_scan", { pesertaId });

export const getParticipantPhoto = (pesertaId: string) =>
  invoke<string | null>("get_participant_photo", { pesertaId });

/** The gate's summary: every participant's row, or with `pesertaId` only that participant's. */
export const getAttendanceSummary = (pesertaId?: string) => invoke<AttendanceSummaryRow[]>("get_attendance_summary", { pesertaId });

export const getAuditCounts = () => invoke<AuditCounts>("get_audit_counts");

export const queryHistory = (pesertaId: string) => invoke<AuditEntry[]>("query_history", { pesertaId });

export const getDataDirPath = () => invoke<string>("get_data_dir_path");

export const exportAttendance = () => invoke<ExportResult>("export_attendance");

export const syncAttendanceNow = () => invoke<Record<string, unknown>>("sync_attendance_now");

export const sendTelemetryNow = () => invoke<Record<string, unknown>>("send_telemetry_now");

export const simulateTelemetry = (status: "degraded" | "offline" | "error") =>
  invoke<Record<string, unknown>>("simulate_telemetry", { status });

export const verifyAdminPassword = (password: string) => invoke<boolean>("verify_admin_password", { password });

export const getDiagnosticLog = (a: DiagnosticLogArgs = {}) =>
  invoke<DiagnosticLogPage>("get_diagnostic_log", {
    limit: a.limit,
    offset: a.offset ?? 0,
    source: a.source ?? null,
    minLevel: a.minLevel ?? null,
  });

// Pushed events.
export const onSyncStatus = (handler: (s: SyncStatus) => void): Promise<Unlisten> =>
  listen<SyncStatus>("access-sync://status", handler);

export const onSyncProgress = (handler: (p: SyncProgress) => void): Promise<Unlisten> =>
  listen<SyncProgress>("access-sync://progress", handler);

export const onDiskSources = (handler: (list: DiskSource[]) => void): Promise<Unlisten> =>
  listen<DiskSource[]>("access-sync://disk", handler);

// Shell facilities.
export const openPath = (path: string, program?: string) =>
  invoke<null>("plugin:shell|open", { path, with: program });

export const isFullscreen = () => invoke<boolean>("plugin:window|is_fullscreen", { label: "main" });

export const setFullscreen = (value: boolean) =>
  invoke<null>("plugin:window|set_fullscreen", { label: "main", value });
