import { useLayoutEffect, useSyncExternalStore } from "react";

// How many administrator password prompts are open on the page, wherever
// they were opened from (a console shortcut, the disk seeding offer, the
// not-ready screen). The scan console keeps its reader off while any is open,
// so that a card read behind a prompt is neither decided nor typed into it.

let open = 0;
const listeners = new Set<() => void>();

function changed(delta: number) {
  open += delta;
  for (const l of listeners) l();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

const snapshot = () => open > 0;

/** Counts the calling prompt as open while `isOpen` holds (taken before the frame is painted). */
export function useAdminPromptPresence(isOpen: boolean): void {
  useLayoutEffect(() => {
    if (!isOpen) return;
    changed(1);
    return () => changed(-1);
  }, [isOpen]);
}

/** Whether any administrator password prompt is open. */
export function useAnyAdminPromptOpen(): boolean {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
