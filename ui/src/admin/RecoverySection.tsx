import { formatCount } from "../format/format";
import type { AuditCounts, SyncStatus } from "../ipc/types";
import { ConfirmBox, PANEL_BUTTON, QUIET_BUTTON } from "./panelParts";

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
          <ConfirmBox
            tone="amber"
            confirmLabel="Ya, reset"
            busyLabel="Memproses…"
            busy={busy}
            onConfirm={onResetBindings}
            onCancel={() => onConfirming(null)}
          >
            Buang catatan ikatan revisi↔isi snapshot, lalu sinkronkan ulang? Snapshot aktif, clone, dan penahanan rollback tidak tersentuh. Sampai
            catatan itu terisi ulang, snapshot yang diputar ulang tidak akan terdeteksi.
          </ConfirmBox>
        )}
        <div>
          <button
            type="button"
            disabled={busy}
            onClick={() => onConfirming("device")}
            className={`${PANEL_BUTTON} border border-red-200 text-red-700 hover:bg-red-50`}
          >
            Reset perangkat
          </button>
          <p className="mt-1 text-[11px] text-slate-500">Melepas identitas gate dan menghapus clone. Untuk memindahkan mesin ke gate lain.</p>
        </div>
        {confirming === "device" && (
          <ConfirmBox
            tone="red"
            confirmLabel="Ya, reset perangkat"
            busyLabel="Memproses…"
            busy={busy}
            onConfirm={onResetDevice}
            onCancel={() => onConfirming(null)}
          >
            {"Lepas identitas gate "}
            <strong className="font-mono">{gate}</strong>
            {" dan hapus clone? Gate berhenti melayani sampai diprovisioning ulang, dan provisioning ulang butuh jaringan. Database kehadiran tidak dihapus"}
            {auditCounts ? ` (${formatCount(auditCounts.total)} catatan)` : ""}.
          </ConfirmBox>
        )}
      </div>
    </details>
  );
}
