import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { getAttendanceSummary, getGateRoster } from "../ipc/commands";
import type { AttendanceSummaryRow, SyncStatus } from "../ipc/types";
import { buildRosterBase, EMPTY_MODEL, mergeRoster, type RosterBase, type RosterModel } from "./roster";

export const ROSTER_RELOAD_MS = 30_000;

/**
 * What the gate roster depends on: the configured gate and the active
 * snapshot. None while the status is unknown.
 */
export function rosterKeyOf(status: SyncStatus | null): string | null {
  return status ? JSON.stringify([status.configured_gate_id, status.active_commit, status.scanner_state]) : null;
}

/**
 * The table model and `reloadRoster`. Reloads may overlap; only the latest
 * one started may change the model. A failed command counts as an empty
 * list. The roster (100,000 entries at the largest events) is fetched again
 * only when the gate or the active snapshot changed since it was last
 * fetched, or while the status is unknown; the attendance summary is
 * fetched on every reload. The model is replaced in a transition, so a
 * decision on its way to the screen is never held up by a large roster.
 */
export function useRoster(rosterKey: string | null) {
  const [model, setModel] = useState<RosterModel>(EMPTY_MODEL);
  const modelRef = useRef(model);
  const sequence = useRef(0);
  // Unix seconds; summary rows at or before it are left out (memory only).
  const cutoff = useRef<number | null>(null);
  const keyRef = useRef(rosterKey);
  keyRef.current = rosterKey;
  // The roster's columns; the fetched entries themselves are not kept.
  const cached = useRef<{ key: string; roster: RosterBase } | null>(null);

  const fetchRoster = useCallback(async (): Promise<RosterBase> => {
    const key = keyRef.current;
    if (key !== null && cached.current?.key === key) return cached.current.roster;
    let roster: RosterBase;
    try {
      roster = buildRosterBase((await getGateRoster()) ?? []);
    } catch {
      return EMPTY_MODEL.base;
    }
    if (key !== null) cached.current = { key, roster };
    return roster;
  }, []);

  /** Rebuilds the rows; `key` is the roster key of a status that has just arrived. */
  const reloadRoster = useCallback(async (key?: string | null) => {
    if (key !== undefined) keyRef.current = key;
    const mine = ++sequence.current;
    const [roster, summary] = await Promise.all([
      fetchRoster(),
      getAttendanceSummary().catch((): AttendanceSummaryRow[] => []),
    ]);
    if (mine !== sequence.current) return;
    const next = mergeRoster(modelRef.current, roster, summary ?? [], cutoff.current);
    if (next === modelRef.current) return;
    modelRef.current = next;
    startTransition(() => setModel(next));
  }, [fetchRoster]);

  // The first load is started by the caller once it knows the status.
  useEffect(() => {
    const timer = setInterval(() => void reloadRoster(), ROSTER_RELOAD_MS);
    return () => clearInterval(timer);
  }, [reloadRoster]);

  /** Hides the activity recorded so far from the table (no data is deleted). */
  const clearView = useCallback(async () => {
    cutoff.current = Math.floor(Date.now() / 1000);
    await reloadRoster();
  }, [reloadRoster]);

  return { model, reloadRoster, clearView };
}
