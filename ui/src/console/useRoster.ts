import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { getAttendanceSummary } from "../ipc/commands";
import type { AttendanceSummaryRow, SyncStatus } from "../ipc/types";
import { EMPTY_MODEL, mergeRoster, patchRoster, type RosterModel } from "./roster";
import type { RosterBase } from "./rosterBase";
import { loadRosterBase } from "./rosterSource";

export const ROSTER_RELOAD_MS = 30_000;

/**
 * What the gate roster depends on: the configured gate and the active
 * snapshot. None while the status is unknown.
 */
export function rosterKeyOf(status: SyncStatus | null): string | null {
  return status ? JSON.stringify([status.configured_gate_id, status.active_commit, status.scanner_state]) : null;
}

/**
 * The table model, `reloadRoster` and `reloadParticipant`. Reloads may
 * overlap; only the latest whole reload started may change the model, and a
 * participant's reload changes it only when no whole reload started after
 * it. A failed command counts as an empty list. The roster (100,000 entries
 * at the largest events) is fetched again only when the gate or the active
 * snapshot changed since it was last fetched, or while the status is
 * unknown, once for all the reloads that ask for it meanwhile, and its
 * columns are built off the page's thread where the engine allows
 * (rosterSource.ts); the whole attendance summary is fetched on every whole
 * reload.
 * After a scan only the scanned participant's summary row is fetched: on
 * the third day of a large event the whole summary is tens of megabytes
 * whose parsing would hold the page for a quarter of a second per scan. The
 * model is replaced in a transition, so a decision on its way to the screen
 * is never held up by a large roster.
 */
export function useRoster(rosterKey: string | null) {
  const [model, setModel] = useState<RosterModel>(EMPTY_MODEL);
  const modelRef = useRef(model);
  // Every reload, whole or of one participant, takes the next number.
  const sequence = useRef(0);
  const latestWhole = useRef(0);
  // Participants' rows fetched after the latest whole reload started, by
  // participant: laid again over that reload's summary when it arrives.
  const patches = useRef(new Map<string, { seq: number; rows: AttendanceSummaryRow[] }>());
  // Unix seconds; summary rows at or before it are left out (memory only).
  const cutoff = useRef<number | null>(null);
  const keyRef = useRef(rosterKey);
  keyRef.current = rosterKey;
  // The roster's columns, also while they are being loaded: reloads for the
  // same key (a pass sends several statuses) share one load. A failed load
  // is not kept.
  const cached = useRef<{ key: string; roster: Promise<RosterBase> } | null>(null);

  const fetchRoster = useCallback((): Promise<RosterBase> => {
    const key = keyRef.current;
    if (key !== null && cached.current?.key === key) return cached.current.roster;
    const roster = loadRosterBase();
    const entry = key !== null ? { key, roster } : null;
    if (entry) cached.current = entry;
    return roster.catch(() => {
      if (entry && cached.current === entry) cached.current = null;
      return EMPTY_MODEL.base;
    });
  }, []);

  const show = useCallback((next: RosterModel) => {
    if (next === modelRef.current) return;
    modelRef.current = next;
    startTransition(() => setModel(next));
  }, []);

  /** Rebuilds the rows; `key` is the roster key of a status that has just arrived. */
  const reloadRoster = useCallback(
    async (key?: string | null) => {
      if (key !== undefined) keyRef.current = key;
      const mine = ++sequence.current;
      latestWhole.current = mine;
      const [roster, summary] = await Promise.all([
        fetchRoster(),
        getAttendanceSummary().catch((): AttendanceSummaryRow[] => []),
      ]);
      if (mine !== latestWhole.current) return;
      let next = mergeRoster(modelRef.current, roster, summary ?? [], cutoff.current);
      for (const [id, patch] of patches.current) {
        if (patch.seq < mine) patches.current.delete(id);
        else next = patchRoster(next, id, patch.rows, cutoff.current);
      }
      show(next);
    },
    [fetchRoster, show],
  );

  /** Updates the row of one participant, whose scan may have changed it; never fails. */
  const reloadParticipant = useCallback(
    async (pesertaId: string) => {
      const mine = ++sequence.current;
      const rows = await getAttendanceSummary(pesertaId).catch((): AttendanceSummaryRow[] => []);
      // A whole reload started since covers this participant.
      if (mine < latestWhole.current) return;
      const known = patches.current.get(pesertaId);
      if (known && known.seq > mine) return;
      patches.current.set(pesertaId, { seq: mine, rows: rows ?? [] });
      show(patchRoster(modelRef.current, pesertaId, rows ?? [], cutoff.current));
    },
    [show],
  );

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

  return { model, reloadRoster, reloadParticipant, clearView };
}
