import { useCallback, useEffect, useRef, useState } from "react";
import { onSyncProgress } from "../ipc/commands";
import type { SyncProgress } from "../ipc/types";
import { useSubscription } from "../ipc/useSubscription";

export const STALL_CHECK_MS = 2000;
export const STALL_AFTER_MS = 15000;

/**
 * The latest transfer report that is not done, and whether it has stalled
 * (no report for more than 15 s, checked every 2 s). Each user holds its own
 * subscription and state; only a report with `done` ends a display.
 */
export function useSyncProgress(): { progress: SyncProgress | null; stalled: boolean } {
  const [progress, setProgress] = useState<SyncProgress | null>(null);
  const [stalled, setStalled] = useState(false);
  const lastArrival = useRef(0);

  const onReport = useCallback((p: SyncProgress) => {
    lastArrival.current = Date.now();
    setProgress(p.done ? null : p);
    setStalled(false);
  }, []);
  useSubscription(onSyncProgress, onReport);

  const holding = progress !== null;
  useEffect(() => {
    if (!holding) {
      setStalled(false);
      return;
    }
    const timer = setInterval(() => setStalled(Date.now() - lastArrival.current > STALL_AFTER_MS), STALL_CHECK_MS);
    return () => clearInterval(timer);
  }, [holding]);

  return { progress, stalled };
}
