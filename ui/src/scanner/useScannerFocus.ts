import { useCallback, useEffect, useRef } from "react";
import { isTextEntry } from "./textEntry";

export const FOCUS_RECLAIM_MS = 150;
export const FOCUS_SECOND_TRY_MS = 250;

/**
 * Keeps the keyboard focus on the scanner's hidden input so that a reader's
 * burst always lands there, unless the operator is typing in a text-entry
 * element. While enabled it claims the focus at once, at the next frame,
 * after 250 ms, every 150 ms, after every pointer-up, and when the window
 * gains the focus or the page's visibility changes. Disabling it stops the
 * claims without taking the focus away.
 */
export function useScannerFocus(enabled = true) {
  const inputRef = useRef<HTMLInputElement | null>(null);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  // While disabled (a dialog of its own holds the keyboard) nothing is claimed.
  const claimFocus = useCallback(() => {
    const input = inputRef.current;
    if (!input || !enabledRef.current) return;
    const active = document.activeElement;
    if (active === input || isTextEntry(active)) return;
    input.focus({ preventScroll: true });
  }, []);

  const focusScanner = useCallback(() => {
    requestAnimationFrame(() => claimFocus());
  }, [claimFocus]);

  const blurScanner = useCallback(() => inputRef.current?.blur(), []);

  const holdsFocus = useCallback(
    () => inputRef.current !== null && document.activeElement === inputRef.current,
    [],
  );

  useEffect(() => {
    if (!enabled) return;
    claimFocus();
    const frame = requestAnimationFrame(claimFocus);
    const once = setTimeout(claimFocus, FOCUS_SECOND_TRY_MS);
    const every = setInterval(claimFocus, FOCUS_RECLAIM_MS);
    const onPointerUp = () => requestAnimationFrame(claimFocus);
    window.addEventListener("pointerup", onPointerUp, true);
    window.addEventListener("focus", claimFocus);
    document.addEventListener("visibilitychange", claimFocus);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(once);
      clearInterval(every);
      window.removeEventListener("pointerup", onPointerUp, true);
      window.removeEventListener("focus", claimFocus);
      document.removeEventListener("visibilitychange", claimFocus);
    };
  }, [enabled, claimFocus]);

  return { inputRef, claimFocus, focusScanner, blurScanner, holdsFocus };
}
