import type { AuditCounts, SyncStatus } from "../ipc/types";
import { QUIET_BUTTON } from "./panelParts";

export type ResetKind = "bindings" | "device";

export interface RecoverySectionProps {
  status: SyncStatus | null;
  auditCounts: AuditCounts | null;
  busy: boolean;
  /** The open confirmation, or null. */
  confirming: ResetKind | null;
  onConfirming: (kind: ResetKind | null) => void;
  onResetBindings: () => void;
  onResetDevice: () => void;
}

const CONFIRM = "rounded-lg px-3 py-1.5 text-xs font-semibold";
const CANCEL = `${CONFIRM} border border-slate-200 bg-white text-slate-700 hover:bg-slate-50`;

/** The folded "Pemulihan" group: the two resets, each behind its own confirmation (one open at a time). */
export function RecoverySection({ status, auditCounts, busy, confirming, onConfirming, onResetBindings, onResetDevice }: RecoverySectionProps) {
  const gate = status?.gate_code ?? status?.configured_gate_id ?? "—";
  return (
    <details className="rounded-lg border border-slate-200 px-2 py-1.5">
      <summary className="cursor-pointer text-xs font-semibold text-slate-600">Pemulihan</summary>
      <div className="mt-2 space-y-3">
        <div>
          <button type="button" disabled={busy} onClick={() => onConfirming("bindings")} className={QUIET_BUTTON}>
            Reset sinkronisasi
          </button>
          <p className="mt-1 text-[11px] text-slate-500">Melepas gate yang macet karena status lokal. Snapshot aktif tetap melayani.</p>
        </div>
        {confirming === "bindings" && (
          <div className="space-y-2 rounded-lg border border-amber-300 bg-amber-50 px-2 py-2 text-xs text-amber-900">
            <p>
              Buang catatan ikatan revisi↔isi snapshot, lalu sinkronkan ulang? Snapshot aktif, clone, dan penahanan rollback tidak tersentuh.
              Sampai catatan itu terisi ulang, snapshot yang diputar ulang tidak akan terdeteksi.
            </p>
            <div className="flex gap-2">
              <button type="button" disabled={busy} onClick={onResetBindings} className={`${CONFIRM} bg-amber-600 text-white hover:bg-amber-700`}>
                {busy ? "Memproses…" : "Ya, reset"}
              </button>
              <button type="button" onClick={() => onConfirming(null)} className={CANCEL}>
                Batal
              </button>
            </div>
          </div>
        )}
        <div>
          <button
            type="button"
            disabled={busy}
            onClick={() => onConfirming("device")}
            className={`${QUIET_BUTTON} border-red-200 text-red-700 hover:bg-red-50`}
          >
            Reset perangkat
          </button>
          <p className="mt-1 text-[11px] text-slate-500">Melepas identitas gate dan menghapus clone. Untuk memindahkan mesin ke gate lain.</p>
        </div>
        {confirming === "device" && (
          <div className="space-y-2 rounded-lg border border-red-300 bg-red-50 px-2 py-2 text-xs text-red-900">
            <p>
              {"Lepas identitas gate "}
              <strong className="font-mono">{gate}</strong>
              {" dan hapus clone? Gate berhenti melayani sampai diprovisioning ulang, dan provisioning ulang butuh jaringan. Database kehadiran tidak dihapus"}
              {auditCounts ? ` (${auditCounts.total} catatan)` : ""}.
            </p>
            <div className="flex gap-2">
              <button type="button" disabled={busy} onClick={onResetDevice} className={`${CONFIRM} bg-red-600 text-white hover:bg-red-700`}>
                {busy ? "Memproses…" : "Ya, reset perangkat"}
              </button>
              <button type="button" onClick={() => onConfirming(null)} className={CANCEL}>
                Batal
              </button>
            </div>
          </div>
        )}
      </div>
    </details>
  );
}
