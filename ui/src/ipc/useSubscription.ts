import { useEffect, useRef } from "react";
import type { Unlisten } from "./client";

/**
 * Keeps one event subscription for the life of the calling component (while
 * `enabled`). The latest handler is always called. A subscription confirmed
 * after the component went away is ended at once; a failed one is ignored.
 */
export function useSubscription<T>(
  subscribe: (handler: (payload: T) => void) => Promise<Unlisten>,
  handler: (payload: T) => void,
  enabled = true,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    let unlisten: Unlisten | null = null;
    subscribe((payload) => {
      if (!gone) latest.current(payload);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [subscribe, enabled]);
}
