import { useEffect, useRef, useState } from "react";
import {
  getAuditCounts,
  getDataDirPath,
  getGateRoster,
  purgeSimulatedScans,
  resetDevice,
  resetSyncBindings,
  rollbackSnapshot,
  syncNow,
} from "../ipc/commands";
import type { AuditCounts, GateConfigView, RosterEntry, SyncStatus } from "../ipc/types";
import { formatCount } from "../format/format";
import { statusCodeFor } from "../status/statusCode";
import { LAYER_LEVEL, useEscapeLayer } from "../ui/escapeLayers";
import { ErrorLine, TransferProgress, rejectionText } from "../ui/feedback";
import { CloseButton } from "../ui/Sheet";
import { GateAndSnapshotFacts, SyncFacts, TelemetryFacts } from "./DiagnosticsFacts";
import { AttendanceExchange, SimulatedScans, SourceProbeSection, TelemetryActions } from "./panelActions";
import { AMBER_BUTTON, ConfirmBox, PanelSection, QUIET_BUTTON, TEAL_BUTTON } from "./panelParts";
import { syncNowFailure } from "./panelTexts";
import { RecoverySection, type ResetKind } from "./RecoverySection";

export interface DiagnosticsPanelProps {
  status: SyncStatus | null;
  onStatusChange: (status: SyncStatus) => void;
  onOpenLog: () => void;
  /** Runs a simulated scan; resolves once its decision is shown. */
  onSimulateScan: (pesertaId: string) => Promise<void>;
  onClearView: () => void;
  onClose: () => void;
  onDeviceReset: (config: GateConfigView) => void;
}

interface Loaded {
  dataDir: string;
  counts: AuditCounts;
  roster: RosterEntry[];
}

/**
 * The administrator's floating panel: the gate, snapshot, sync and
 * reporting facts, and the actions on them. Purge, sync now, rollback and
 * the resets exclude each other through one busy flag; the other actions
 * exclude only themselves. Failures land in one error slot (the telemetry
 * and attendance actions keep theirs in their own result lines). Nothing
 * outlives the panel. Escape never closes it, and a key aimed into it is
 * left alone while it is drawn above the layer Escape would close.
 */
export function DiagnosticsPanel(props: DiagnosticsPanelProps) {
  const { status, onStatusChange, onOpenLog, onSimulateScan, onClearView, onClose, onDeviceReset } = props;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [purged, setPurged] = useState<number | null>(null);
  const [viewCleared, setViewCleared] = useState(false);
  const [rollbackOpen, setRollbackOpen] = useState(false);
  const [confirming, setConfirming] = useState<ResetKind | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  useEscapeLayer(true, rootRef, LAYER_LEVEL.panel);

  const attemptAt = status?.last_attempt_at ?? null;
  useEffect(() => {
    let live = true;
    Promise.all([getDataDirPath(), getAuditCounts(), getGateRoster()]).then(
      ([dataDir, counts, roster]) => live && setLoaded({ dataDir, counts, roster }),
      (e) => live && setError(rejectionText(e)),
    );
    return () => {
      live = false;
    };
  }, [attemptAt]);

  /** Runs one of the mutually exclusive actions: busy for its duration, the error slot cleared at its start. */
  const exclusive = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(rejectionText(e));
    }
    setBusy(false);
  };

  const purge = () => exclusive(async () => setPurged(await purgeSimulatedScans()));
  const syncNowPressed = () =>
    exclusive(async () => {
      const failure = syncNowFailure(await syncNow());
      if (failure) setError(failure);
    });
  const rollback = () =>
    exclusive(async () => {
      onStatusChange(await rollbackSnapshot());
      setRollbackOpen(false);
    });
  const resetBindings = () =>
    exclusive(async () => {
      onStatusChange(await resetSyncBindings());
      setConfirming(null);
    });
  const resetThisDevice = () =>
    exclusive(async () => {
      const config = await resetDevice();
      setConfirming(null);
      onDeviceReset(config);
    });

  const syncing = busy || status?.syncing === true;

  return (
    <div
      ref={rootRef}
      role="dialog"
      aria-label="Diagnostik Access Sync"
      style={{ zIndex: LAYER_LEVEL.panel }}
      className="scrollbar-thin fixed bottom-5 right-5 max-h-[75vh] w-96 space-y-3 overflow-y-auto rounded-2xl border border-slate-200 bg-white p-4 shadow-2xl"
    >
      <div className="flex items-start justify-between gap-2">
        <div>
          <h2 className="font-display text-base font-semibold text-slate-900">Diagnostik Access Sync</h2>
          <p className="text-[11px] text-slate-500">Tanpa nilai kredensial, tanpa data pribadi peserta</p>
        </div>
        <CloseButton label="Tutup diagnostik" onClick={onClose} glyph="×" className="h-7 w-7 text-lg" />
      </div>

      <GateAndSnapshotFacts status={status} />
      <SyncFacts status={status} auditTotal={loaded?.counts.total ?? null} />
      <PanelSection title="Telemetry">
        <TelemetryFacts status={status} />
        <TelemetryActions enabled={status?.telemetry_enabled !== false} />
      </PanelSection>
      <AttendanceExchange />
      <SimulatedScans
        roster={loaded?.roster ?? []}
        onSimulateScan={onSimulateScan}
        clearError={() => setError("")}
        setError={setError}
        onClose={onClose}
      />

      {status?.last_error_category != null && (
        <button
          type="button"
          onClick={onOpenLog}
          className="flex w-full items-center justify-between gap-2 rounded-lg border border-amber-300 bg-amber-50 px-3 py-1.5 text-xs font-semibold text-amber-800 hover:bg-amber-100"
        >
          <span>{`Kegagalan terakhir: ${statusCodeFor(status.last_error_category)}`}</span>
          <span className="underline">Lihat log →</span>
        </button>
      )}
      {status?.suspicious && (
        <p className="rounded-lg border border-red-200 bg-red-50 px-3 py-1.5 text-xs text-red-700">
          Snapshot aktif ditandai mencurigakan. Perlu tinjauan operator.
        </p>
      )}
      {status?.pinned_commit != null && (
        <p className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-1.5 text-xs text-amber-800">
          Rollback aktif — sinkronisasi otomatis ditahan pada snapshot yang dipulihkan. “Sinkronkan sekarang” akan mencoba pembaruan lagi dan
          melepas penahanan ini.
        </p>
      )}
      {loaded && (
        <div className="rounded-lg bg-slate-100 px-3 py-1.5 text-xs">
          <div className="font-semibold text-slate-600">Direktori data</div>
          <div className="break-all font-mono text-[11px] text-slate-700">{loaded.dataDir}</div>
        </div>
      )}
      <ErrorLine text={error} className="text-xs" />

      <button type="button" disabled={busy} onClick={() => void purge()} className={AMBER_BUTTON}>
        {purged === null ? "Hapus semua data simulasi" : `${formatCount(purged)} catatan simulasi dihapus`}
      </button>
      <button
        type="button"
        disabled={busy}
        onClick={() => {
          onClearView();
          setViewCleared(true);
        }}
        className={QUIET_BUTTON}
      >
        {viewCleared ? "Tampilan tabel dibersihkan — data tetap utuh" : "Bersihkan tampilan tabel (view saja)"}
      </button>
      <div className="flex gap-2">
        <button type="button" disabled={syncing} onClick={() => void syncNowPressed()} className={TEAL_BUTTON}>
          {syncing ? "Menyinkronkan…" : "Sinkronkan sekarang"}
        </button>
        {status?.has_previous_snapshot && (
          <button type="button" disabled={busy} onClick={() => setRollbackOpen(true)} className={QUIET_BUTTON}>
            Rollback
          </button>
        )}
      </div>
      <TransferProgress />
      <SourceProbeSection clearError={() => setError("")} setError={setError} />
      {rollbackOpen && (
        <ConfirmBox tone="amber" confirmLabel="Ya, pulihkan" busy={busy} onConfirm={() => void rollback()} onCancel={() => setRollbackOpen(false)}>
          Pulihkan snapshot sebelumnya? Lakukan ini hanya jika snapshot aktif menyebabkan kesalahan aplikasi — penolakan akses bukan alasan untuk
          rollback.
        </ConfirmBox>
      )}
      <RecoverySection
        status={status}
        auditCounts={loaded?.counts ?? null}
        busy={busy}
        confirming={confirming}
        onConfirming={setConfirming}
        onResetBindings={() => void resetBindings()}
        onResetDevice={() => void resetThisDevice()}
      />
    </div>
  );
}
