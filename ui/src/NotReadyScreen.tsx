import type { SyncStatus } from "./ipc/types";
import { statusCodeFor } from "./status/statusCode";

/** The administrator's notes on an installed station (the build names them from its install prefix). */
export const ADMIN_NOTES_PATH =
  import.meta.env.VITE_ADMIN_NOTES_PATH || "/usr/local/share/doc/id.velastor.gate-desktop/ADMIN-NOTES.md";

export interface NotReadyScreenProps {
  status: SyncStatus | null;
  onStartSetup: () => void;
  onSkip: () => void;
}

/** Shown while the station cannot decide scans. It holds no scanner input. */
export function NotReadyScreen({ status, onStartSetup, onSkip }: NotReadyScreenProps) {
  const hasIdentity = status !== null && status.configured_gate_id != null;
  const code = statusCodeFor(hasIdentity ? status.last_error_category : "config");
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-4 overflow-y-auto bg-slate-50 p-6">
      <div className="w-full max-w-[32rem] rounded-2xl border border-[#e2e8f0] bg-white p-10 shadow-sm">
        <span className="inline-flex items-center gap-2 rounded-full border border-red-200 bg-red-50 px-3 py-1 font-mono text-xs font-semibold text-red-700">
          <span className="h-1.5 w-1.5 rounded-full bg-red-500" />
          {code}
        </span>
        <h1 className="mt-4 font-display text-[1.875rem] font-bold text-slate-900">Gate belum siap</h1>
        <p className="mt-3 text-sm text-slate-600">
          {hasIdentity
            ? "Mesin ini sudah punya identitas gate, tetapi belum pernah berhasil mengambil data peserta. Selama itu belum terjadi,"
            : "Mesin ini belum dikonfigurasi, jadi belum ada daftar peserta yang bisa diperiksa. Selama itu belum terjadi,"}{" "}
          <strong>semua pemindaian ditolak</strong>.
        </p>
        <p className="mt-3 text-sm text-slate-600">
          Pemasangan dilakukan oleh administrator dan memerlukan password. Kalau Anda petugas gate, hubungi administrator acara.
        </p>
        <button
          type="button"
          autoFocus
          onClick={onStartSetup}
          className="mt-6 h-11 w-full rounded-lg bg-zo text-sm font-semibold text-white hover:bg-zo-dark"
        >
          Mulai Setup
        </button>
        <button type="button" onClick={onSkip} className="mt-3 block w-full text-center text-[11px] text-slate-500 hover:text-slate-700">
          Lanjut ke konsol tanpa menyiapkan
        </button>
      </div>
      <div className="max-w-full break-all text-center font-mono text-[10px] text-slate-400">{`${code} · Panduan administrator: ${ADMIN_NOTES_PATH}`}</div>
    </div>
  );
}
