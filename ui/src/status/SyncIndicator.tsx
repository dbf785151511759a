import { CheckIcon } from "../ui/icons";
import { syncIndicatorSentence } from "./health";

export interface SyncIndicatorProps {
  syncing: boolean;
  healthy: boolean;
  lastSync: number | null;
  intervalSeconds: number | null;
}

export function SyncIndicator({ syncing, healthy, lastSync, intervalSeconds }: SyncIndicatorProps) {
  const sentence = syncIndicatorSentence(syncing, healthy, lastSync, intervalSeconds);
  return (
    <span role="img" title={sentence} aria-label={sentence} className="inline-flex h-4 w-4 items-center justify-center">
      {syncing ? (
        <span className="h-4 w-4 animate-spin rounded-full border-2 border-zo border-t-transparent" />
      ) : healthy ? (
        <span className="flex h-4 w-4 items-center justify-center rounded-full bg-emerald-100 text-emerald-600">
          <CheckIcon size={11} strokeWidth={3} />
        </span>
      ) : (
        <span className="h-4 w-4 rounded-full border-2 border-dashed border-slate-400" />
      )}
    </span>
  );
}
