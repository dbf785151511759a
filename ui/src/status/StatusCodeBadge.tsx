import type { SyncStatus } from "../ipc/types";
import { badgeFor } from "./statusCode";
import { useSyncProgress } from "./useSyncProgress";

/**
 * The status-code pill in the bottom-left corner; it ignores the pointer.
 * Inside a "foot" group that holds the disk banner it takes its place in the
 * row beside the banner instead.
 */
export function StatusCodeBadge({ status }: { status: SyncStatus | null }) {
  const { progress, stalled } = useSyncProgress();
  const badge = badgeFor(status, progress !== null && !stalled);
  if (!badge) return null;
  const tone = badge.tone === "red" ? "border-red-300 bg-red-50 text-red-700" : "border-amber-300 bg-amber-50 text-amber-700";
  return (
    <div className={`pointer-events-none fixed bottom-5 left-5 z-30 flex shrink-0 items-center group-has-[[data-disk-offer]]/foot:static gap-1.5 rounded-full border px-3 py-1 text-xs font-semibold ${tone}`}>
      <span className="h-1.5 w-1.5 rounded-full bg-current" />
      <span className="font-mono">{badge.code}</span>
      {badge.note && <span className="font-normal">{`· ${badge.note}`}</span>}
    </div>
  );
}
