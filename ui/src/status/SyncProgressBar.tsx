import type { SyncProgress } from "../ipc/types";
import { progressTexts } from "./progress";

export interface SyncProgressBarProps {
  progress: SyncProgress;
  stalled: boolean;
  onCancel?: () => void;
  className?: string;
}

export function SyncProgressBar({ progress, stalled, onCancel, className = "" }: SyncProgressBarProps) {
  const t = progressTexts(progress);
  return (
    <div className={`rounded-lg border border-slate-200 bg-slate-50 px-3 py-2 ${className}`}>
      <div className="flex items-center justify-between gap-2 text-xs">
        <span className="font-semibold tracking-wide text-slate-600 [font-variant-caps:small-caps]">{t.heading}</span>
        <span className="flex items-center gap-2">
          {t.amount && <span className="font-mono text-slate-600">{t.amount}</span>}
          {onCancel && (
            <button
              type="button"
              className="font-medium text-red-600 hover:text-red-700"
              title="Unduhan yang dibatalkan dibuang, bukan dijeda."
              onClick={onCancel}
            >
              Batalkan
            </button>
          )}
        </span>
      </div>
      <div className="relative mt-2 h-1.5 overflow-hidden rounded-full bg-slate-200">
        {t.ratio != null ? (
          <div
            className="h-full rounded-full bg-zo transition-[width] duration-300 ease-in-out"
            style={{ width: `${t.ratio * 100}%` }}
          />
        ) : (
          <div className="progress-sweep absolute inset-y-0 left-0 w-1/3 rounded-full bg-zo" />
        )}
      </div>
      <div className="mt-1 text-xs tabular-nums text-slate-500">{t.line}</div>
      {stalled && <div className="mt-1 text-xs text-amber-700">{t.stallNote}</div>}
    </div>
  );
}
