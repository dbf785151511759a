// Status codes shown to the operator and the precedence of the corner badge.

import type { SyncStatus } from "../ipc/types";

const CODES: Record<string, string> = {
  config: "S-01",
  git: "S-02",
  schema: "S-03",
  manifest: "S-04",
  malformed: "S-05",
  io: "S-06",
  gate: "S-07",
  acl: "S-08",
  participants: "S-09",
  counts: "S-10",
  path: "S-11",
  busy: "S-12",
  internal: "S-13",
};

export const SUSPICIOUS_CODE = "S-20";
export const STALE_CODE = "S-30";

/** Maps the sync state's error category word to its code. */
export function statusCodeFor(category: string | null | undefined): string {
  if (!category) return "S-00";
  return Object.hasOwn(CODES, category) ? CODES[category] : "S-99";
}

export type BadgeTone = "red" | "amber";

export interface Badge {
  code: string;
  tone: BadgeTone;
  note?: string;
}

/**
 * The corner badge for a status. `liveProgress` is true while a transfer
 * reports progress that has not stalled; it hides failure and staleness
 * codes, never the fail-closed or suspicious ones.
 */
export function badgeFor(status: SyncStatus | null, liveProgress: boolean): Badge | null {
  const active = status?.scanner_state === "active";
  if (!active) {
    if (status && !status.configured_gate_id) return { code: "S-01", tone: "red", note: "belum diprovisioning" };
    return { code: statusCodeFor(status?.last_error_category), tone: "red" };
  }
  if (status.suspicious) return { code: SUSPICIOUS_CODE, tone: "red" };
  if (liveProgress) return null;
  if ((status.consecutive_failures ?? 0) > 0) return { code: statusCodeFor(status.last_error_category), tone: "amber" };
  if (status.stale) return { code: STALE_CODE, tone: "amber" };
  return null;
}
