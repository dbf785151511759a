// The diagnostics panel's result lines and the outcome records they read.

import { formatCount } from "../format/format";
import type { SourceProbe, SyncNowResult } from "../ipc/types";

/** The outcome of one heartbeat send or simulation. */
export interface TelemetryOutcome {
  sent: boolean;
  status_code?: number | null;
  skipped?: string | null;
  error?: string | null;
  status?: string | null;
}

/** The outcome of one attendance exchange. */
export interface AttendanceSyncOutcome {
  pushed: number;
  received: number;
  ingested: { accepted: number; revoked: number; duplicate: number; rejected: number };
  pending_after: number;
  status_code: number | null;
  skipped: string | null;
  error: string | null;
}

export type ResultTone = "ok" | "muted" | "warn";

export interface ResultLine {
  tone: ResultTone;
  text: string;
}

const httpSuffix = (code: number | null | undefined) => (code ? ` (HTTP ${code})` : "");

export function telemetryResultLine(o: TelemetryOutcome): ResultLine {
  if (o.sent) return { tone: "ok", text: `Terkirim — HTTP ${o.status_code ?? 200}, status "${o.status ?? "—"}".` };
  if (o.skipped != null) return { tone: "muted", text: `Dilewati — ${o.skipped}` };
  return { tone: "warn", text: `Gagal — ${o.error ?? "penyebab tidak tercatat"}${httpSuffix(o.status_code)}` };
}

/** A failed exchange call as an outcome: nothing moved, the message as its error. */
export function failedAttendanceOutcome(message: string): AttendanceSyncOutcome {
  return {
    pushed: 0,
    received: 0,
    ingested: { accepted: 0, revoked: 0, duplicate: 0, rejected: 0 },
    pending_after: 0,
    status_code: null,
    skipped: null,
    error: message,
  };
}

export function attendanceResultLine(o: AttendanceSyncOutcome): ResultLine {
  if (o.error != null) return { tone: "warn", text: `Gagal — ${o.error}${httpSuffix(o.status_code)}` };
  if (o.skipped != null) return { tone: "muted", text: `Dilewati — ${o.skipped}` };
  const n = o.ingested;
  return {
    tone: "ok",
    text: `Terkirim ${formatCount(o.pushed)}, diterima ${formatCount(o.received)} (baru ${formatCount(n.accepted)}, dibatalkan ${formatCount(n.revoked)}, ditolak ${formatCount(n.rejected)}). Tertunda ${formatCount(o.pending_after)}.`,
  };
}

/** What a finished "sync now" puts in the error slot: "[{category}] {message}" for a failed pass, else nothing. */
export function syncNowFailure(r: SyncNowResult): string | null {
  if (r.success || !r.error_message) return null;
  return `[${r.error_category ?? "error"}] ${r.error_message}`;
}

/** True when the sources that reported a commit do not all report the same one. */
export function probesDisagree(probes: SourceProbe[]): boolean {
  return new Set(probes.flatMap((p) => (p.commit ? [p.commit] : []))).size > 1;
}

export function gateModeText(mode: string | null | undefined): string | null {
  if (mode === "checkin_checkout") return "Check-in & check-out";
  if (mode === "checkin_only") return "Check-in saja";
  return mode ?? null;
}
