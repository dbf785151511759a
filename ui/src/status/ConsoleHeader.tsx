import { memo, useEffect, useState } from "react";
import { ExportButton } from "../export/ExportButton";
import { relativeSyncTime, rev8 } from "../format/format";
import { isFullscreen, setFullscreen } from "../ipc/commands";
import type { SyncStatus } from "../ipc/types";
import { EnterFullscreenIcon, ExitFullscreenIcon } from "../ui/icons";
import { HealthTooltip } from "./HealthTooltip";
import { RecentSnapshotsTooltip } from "./RecentSnapshotsTooltip";
import { SyncIndicator } from "./SyncIndicator";
import { headerValues, healthChipLines } from "./health";

export const HEADER_CLOCK_MS = 15_000;

export interface ConsoleHeaderProps {
  status: SyncStatus | null;
  onExport: () => void;
  exporting: boolean;
}

const CHIP_TONES = {
  red: "border-red-200 bg-red-50 text-red-700",
  amber: "border-amber-200 bg-amber-50 text-amber-700",
  green: "border-emerald-200 bg-emerald-50 text-emerald-700",
} as const;

function ModeChip({ mode }: { mode: string }) {
  if (mode === "checkin_checkout")
    return <span className="rounded-full border border-zo-line bg-zo-pale px-2.5 py-0.5 text-xs font-semibold text-zo">Masuk &amp; Keluar</span>;
  return (
    <span className="rounded-full bg-slate-100 px-2.5 py-0.5 text-xs font-semibold text-slate-600">
      {mode === "checkin_only" ? "Masuk saja" : mode}
    </span>
  );
}

/** Asks the window whether it is full screen and sets the opposite; failures change nothing. */
function FullScreenButton() {
  const [full, setFull] = useState(false);
  const label = full ? "Keluar dari layar penuh" : "Layar penuh";
  const toggle = async () => {
    try {
      const now = await isFullscreen();
      await setFullscreen(!now);
      setFull(!now);
    } catch {
      // The window stays as it is.
    }
  };
  return (
    <button
      type="button"
      tabIndex={-1}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => void toggle()}
      title={label}
      aria-label={label}
      className="flex h-6 w-6 items-center justify-center rounded-full text-slate-500 hover:bg-slate-100 hover:text-slate-700"
    >
      {full ? <ExitFullscreenIcon size={14} /> : <EnterFullscreenIcon size={14} />}
    </button>
  );
}

/** The console's top bar: brand, gate mode, sync state, health, revision, export and full screen. */
export const ConsoleHeader = memo(function ConsoleHeader({ status, onExport, exporting }: ConsoleHeaderProps) {
  const [clock, setClock] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const timer = setInterval(() => setClock(Date.now() / 1000), HEADER_CLOCK_MS);
    return () => clearInterval(timer);
  }, []);
  const [healthOpen, setHealthOpen] = useState(false);
  const [revisionOpen, setRevisionOpen] = useState(false);

  const v = headerValues(status);
  const revision = status?.active_revision;
  return (
    <header className="flex h-14 shrink-0 items-center justify-between border-b border-[#e2e8f0] bg-white px-6">
      <div className="flex items-center gap-3">
        <span className="font-display text-lg font-bold text-zo-dark">Gate Velastor</span>
        {status?.gate_mode ? <ModeChip mode={status.gate_mode} /> : null}
        <SyncIndicator
          syncing={status?.syncing === true}
          healthy={v.indicatorHealthy}
          lastSync={v.lastSync}
          intervalSeconds={status?.poll_interval_seconds ?? null}
        />
      </div>
      <div className="flex items-center gap-2">
        {v.active &&
          (v.qrAccepted ? (
            <span
              title="Gate menerima kartu dan QR ID Card. Diatur dari web, berlaku setelah sinkronisasi."
              className="rounded-full border border-zo-line bg-zo-pale px-2.5 py-0.5 text-xs font-semibold text-zo"
            >
              Kartu + QR
            </span>
          ) : (
            <span title="Gate hanya menerima kartu. QR ID Card ditolak." className="rounded-full bg-slate-100 px-2.5 py-0.5 text-xs font-semibold text-slate-600">
              Kartu saja
            </span>
          ))}
        <div className="relative" onMouseEnter={() => setHealthOpen(true)} onMouseLeave={() => setHealthOpen(false)}>
          <span
            role="group"
            aria-label={healthChipLines(status, v).join("\n")}
            className={`flex items-center gap-2 rounded-full border px-3 py-0.5 text-xs font-semibold ${CHIP_TONES[v.chipTone]}`}
          >
            <span className="h-1.5 w-1.5 rounded-full bg-current" />
            <span className="uppercase">{v.chipLabel}</span>
            <span className="h-3 w-px bg-current opacity-30" />
            <span className="font-normal">{`${v.sourceWord} ${relativeSyncTime(v.lastSync, clock)}`}</span>
          </span>
          {healthOpen && (
            <div className="absolute right-0 top-full z-40 pt-2">
              <HealthTooltip status={status} />
            </div>
          )}
        </div>
        {revision ? (
          <div className="relative" onMouseEnter={() => setRevisionOpen(true)} onMouseLeave={() => setRevisionOpen(false)}>
            <span
              aria-label={`Revisi snapshot aktif ${rev8(revision)}. Arahkan kursor untuk melihat snapshot terbaru dari server.`}
              className="rounded-full bg-slate-100 px-2.5 py-0.5 font-mono text-xs text-slate-600"
            >
              {rev8(revision)}
            </span>
            {revisionOpen && (
              <div className="absolute right-0 top-full z-40 pt-2">
                <RecentSnapshotsTooltip activeCommit={status?.active_commit ?? null} />
              </div>
            )}
          </div>
        ) : null}
        <ExportButton onExport={onExport} exporting={exporting} />
        <FullScreenButton />
      </div>
    </header>
  );
});
