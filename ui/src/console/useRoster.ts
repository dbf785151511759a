import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { getAttendanceSummary, getGateRoster } from "../ipc/commands";
import type { AttendanceSummaryRow, RosterEntry } from "../ipc/types";
import { EMPTY_MODEL, mergeRoster, type RosterModel } from "./roster";

export const ROSTER_RELOAD_MS = 30_000;

/**
 * The table model and `reloadRoster`. Reloads may overlap; only the latest
 * one started may change the model. A failed command counts as an empty
 * list. The model is replaced in a transition, so a decision on its way to
 * the screen is never held up by a large roster.
 */
export function useRoster() {
  const [model, setModel] = useState<RosterModel>(EMPTY_MODEL);
  const modelRef = useRef(model);
  const sequence = useRef(0);
  // Unix seconds; summary rows at or before it are left out (memory only).
  const cutoff = useRef<number | null>(null);

  const reloadRoster = useCallback(async () => {
    const mine = ++sequence.current;
    const [roster, summary] = await Promise.all([
      getGateRoster().catch((): RosterEntry[] => []),
      getAttendanceSummary().catch((): AttendanceSummaryRow[] => []),
    ]);
    if (mine !== sequence.current) return;
    const next = mergeRoster(modelRef.current, roster ?? [], summary ?? [], cutoff.current);
    if (next === modelRef.current) return;
    modelRef.current = next;
    startTransition(() => setModel(next));
  }, []);

  useEffect(() => {
    void reloadRoster();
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
