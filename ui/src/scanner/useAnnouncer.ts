import { useCallback, useRef } from "react";

/**
 * Writes announcements into a live region. The region is emptied first and
 * the text set at the next frame, so the same text twice is read twice.
 */
export function useAnnouncer(assertiveness: "polite" | "assertive" = "polite") {
  const regionRef = useRef<HTMLDivElement | null>(null);
  const announce = useCallback((text: string) => {
    const region = regionRef.current;
    if (!region) return;
    region.textContent = "";
    requestAnimationFrame(() => {
      region.textContent = text;
    });
  }, []);
  return { announce, regionRef, assertiveness };
}
