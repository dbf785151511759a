import { useEffect, useRef, useState } from "react";
import { formatWibDateTime } from "../format/format";
import { queryHistory } from "../ipc/commands";
import type { AuditEntry } from "../ipc/types";
import { LAYER_LEVEL, useEscapeLayer } from "../ui/escapeLayers";
import { CrossIcon, Spinner } from "../ui/icons";
import { ActivityChip } from "./RosterTable";

export interface HistoryDialogProps {
  open: boolean;
  onClose: () => void;
  pesertaId: string | null;
  name: string;
}

type Load = { kind: "loading" } | { kind: "failed" } | { kind: "rows"; rows: AuditEntry[] };

function HistoryRow({ entry }: { entry: AuditEntry }) {
  const chip = (
    <ActivityChip aktivitas={entry.action === "check_out" ? "checkout" : entry.action === "check_in" ? "checkin" : null} />
  );
  return (
    <li className="flex items-start justify-between gap-4 border-b border-[#e2e8f0] py-3 last:border-b-0">
      <div className="flex flex-col items-start gap-1">
        {chip}
        {entry.outcome !== "permit" && <span className="text-sm text-red-600">{entry.denial_message || "Ditolak"}</span>}
      </div>
      <span className="shrink-0 text-sm tabular-nums text-slate-500">{formatWibDateTime(entry.timestamp)}</span>
    </li>
  );
}

/** One participant's scans, newest first, drawn above the decision dialog. */
export function HistoryDialog({ open, onClose, pesertaId, name }: HistoryDialogProps) {
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const closeRef = useRef<HTMLButtonElement | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  // Escape closes this dialog only, while no layer is drawn above it.
  useEscapeLayer(open, rootRef, LAYER_LEVEL.dialog, onClose);

  useEffect(() => {
    if (!open || pesertaId === null) return;
    let live = true;
    setLoad({ kind: "loading" });
    queryHistory(pesertaId).then(
      (rows) => live && setLoad({ kind: "rows", rows: rows ?? [] }),
      () => live && setLoad({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [open, pesertaId]);

  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => closeRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);

  if (!open) return null;
  return (
    <div ref={rootRef} role="dialog" aria-modal="true" aria-label={`Riwayat ${name}`} style={{ zIndex: LAYER_LEVEL.dialog }} className="fixed inset-0 flex items-center justify-center p-4">
      <button type="button" tabIndex={-1} aria-label="Tutup riwayat" className="absolute inset-0 cursor-default bg-slate-900/50" onClick={onClose} />
      <div className="relative w-full max-w-xl rounded-2xl bg-white p-6 shadow-2xl">
        <button
          ref={closeRef}
          type="button"
          aria-label="Tutup"
          onClick={onClose}
          className="absolute right-4 top-4 flex h-8 w-8 items-center justify-center rounded-full bg-slate-100 text-slate-600 hover:bg-slate-200"
        >
          <CrossIcon size={16} />
        </button>
        <div className="text-xs font-semibold uppercase tracking-wide text-slate-500">Riwayat Gate</div>
        <h2 className="mt-1 pr-10 font-display text-xl font-semibold text-slate-900">{name}</h2>
        <div className="scrollbar-thin mt-4 max-h-[60vh] overflow-y-auto">
          {load.kind === "loading" ? (
            <p className="flex items-center gap-2 text-sm text-slate-500">
              <Spinner /> Memuat riwayat…
            </p>
          ) : load.kind === "failed" ? (
            <p className="rounded-md border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">Riwayat tidak dapat dimuat.</p>
          ) : load.rows.length === 0 ? (
            <p className="text-sm text-slate-500">Belum ada aktivitas di gate ini.</p>
          ) : (
            <ul>
              {load.rows.map((entry) => (
                <HistoryRow key={`${entry.audit_id}-${entry.scan_id}`} entry={entry} />
              ))}
            </ul>
          )}
        </div>
      </div>
    </div>
  );
}
