import { getSyncStatus } from "../ipc/commands";
import type { SyncStatus } from "../ipc/types";

export const FIRST_SYNC_POLL_MS = 800;
export const FIRST_SYNC_LIMIT_MS = 900_000;
export const FIRST_SYNC_TIMEOUT_TEXT = "Sinkronisasi pertama belum selesai. Gate akan terus mencoba sendiri di latar belakang.";

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * What one status says about the first sync after `startedAt` (Unix
 * seconds): true once the scanner is active, a failure text once a pass
 * that began after the save has ended without being merely busy, else null
 * (keep waiting).
 */
export function firstSyncVerdict(s: SyncStatus, startedAt: number): true | string | null {
  if (s.scanner_state === "active") return true;
  if (s.last_attempt_at != null && s.last_attempt_at > startedAt && !s.syncing && s.last_error_category !== "busy")
    return s.last_error_message || "Sinkronisasi pertama gagal.";
  return null;
}

/**
 * Polls the sync status every 800 ms, the first time at once, for up to
 * 900 s from the call. Resolves with null when the station serves scans,
 * else with the text to show. A failed poll counts as no status.
 */
export async function waitForFirstSync(startedAt: number): Promise<string | null> {
  const begun = Date.now();
  while (Date.now() - begun < FIRST_SYNC_LIMIT_MS) {
    const status = await getSyncStatus().catch(() => null);
    const verdict = status ? firstSyncVerdict(status, startedAt) : null;
    if (verdict === true) return null;
    if (verdict !== null) return verdict;
    await pause(FIRST_SYNC_POLL_MS);
  }
  return FIRST_SYNC_TIMEOUT_TEXT;
}
