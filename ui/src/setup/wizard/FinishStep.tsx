import type { DiskSource, GateConfigView, GateInfo } from "../../ipc/types";
import { Spinner } from "../../ui/icons";
import { GateSummary } from "../GateSummary";

export interface FinishStepProps {
  selected: GateInfo | null;
  finishing: boolean;
  /** The saved configuration, once the save succeeded. */
  finished: GateConfigView | null;
  /** Why the first sync did not end well, or null. */
  syncFailed: string | null;
  /** The source of this wizard's disk copy, or null without one. */
  seededFrom: DiskSource | null;
  activating: boolean;
  onFinish: () => void;
  onActivateFromDisk: () => void;
  onOpenConsole: () => void;
}

const WIDE_BUTTON = "h-11 w-full rounded-lg bg-zo text-sm font-semibold text-white hover:bg-zo-dark";

export function FinishStep(p: FinishStepProps) {
  const label = p.seededFrom?.volumeLabel;
  if (!p.finished)
    return (
      <div className="space-y-4">
        <p className="text-sm text-slate-700">Siap menyimpan dan menyinkronkan.</p>
        {p.selected && (
          <div className="rounded-xl border-2 border-zo px-3 py-2">
            <GateSummary gate={p.selected} />
          </div>
        )}
        <button type="button" disabled={!p.selected || p.finishing} onClick={p.onFinish} className={WIDE_BUTTON}>
          {p.finishing ? "Menyimpan & menyinkronkan…" : "Simpan & Sinkronkan"}
        </button>
      </div>
    );

  if (p.finishing)
    return (
      <div className="space-y-3">
        <div className="flex items-center gap-3 text-sm font-medium text-slate-800">
          <Spinner className="h-5 w-5 text-zo" />
          {p.seededFrom ? "Gate tersimpan. Mengaktifkan snapshot dari disk…" : "Gate tersimpan. Menunggu sinkronisasi pertama selesai…"}
        </div>
        <p className="text-xs text-slate-600">
          {p.seededFrom ? (
            <>
              Data sudah ada di mesin ini dari disk <strong>{label}</strong>, jadi tidak ada unduhan — snapshot divalidasi lalu langsung
              dipakai. Server mengambil alih pada sinkronisasi pertama yang berhasil di latar belakang.
            </>
          ) : (
            "Unduhan pertama membawa satu foto per peserta, jadi lewat sambungan lambat ini bisa memakan waktu beberapa menit. Bar di atas menunjukkan datanya bergerak."
          )}
        </p>
      </div>
    );

  if (p.syncFailed !== null)
    return (
      <div className="space-y-3">
        <div className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
          {`Gate tersimpan, tetapi sinkronisasi pertama gagal: ${p.syncFailed}`}
        </div>
        {p.seededFrom ? (
          <>
            <p className="text-xs text-slate-600">
              Disk <strong>{label}</strong> sudah menyalin datanya ke mesin ini. Gate bisa langsung dijalankan dari data itu tanpa menunggu
              jaringan — snapshot dipakai apa adanya karena server belum sempat mengonfirmasinya, dan gate akan berpindah sendiri ke snapshot
              server pada sinkronisasi pertama yang berhasil.
            </p>
            <button type="button" disabled={p.activating} onClick={p.onActivateFromDisk} className={WIDE_BUTTON}>
              {p.activating ? "Mengaktifkan…" : "Aktifkan langsung dari disk"}
            </button>
          </>
        ) : (
          <p className="text-xs text-slate-600">
            Gate akan terus mencoba sendiri di latar belakang. Periksa jaringan dan alamat server; konsol menampilkan kode status di pojok kiri
            bawah.
          </p>
        )}
        <button type="button" onClick={p.onOpenConsole} className="text-xs text-slate-500 underline-offset-2 hover:underline">
          Lanjut ke konsol
        </button>
      </div>
    );

  return (
    <div className="space-y-3">
      <div className="rounded-lg border border-emerald-200 bg-emerald-50 px-3 py-2 text-sm text-emerald-800">
        Gate siap. Snapshot tervalidasi dan pemindaian sudah bisa dilayani.
      </div>
      <button type="button" autoFocus onClick={p.onOpenConsole} className={WIDE_BUTTON}>
        Buka Konsol
      </button>
    </div>
  );
}
