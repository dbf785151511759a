import { rev12 } from "../format/format";
import type { DiskSource, SeedResult } from "../ipc/types";
import { DiskRow, RescanButton, sourceLabel } from "./DiskRow";

export interface DiskSeedSectionProps {
  disks: DiskSource[];
  scanning: boolean;
  seeding: string | null;
  seeded: SeedResult | null;
  seededFrom: DiskSource | null;
  activateOffline: boolean;
  /** The station has a stored gate id. */
  provisioned: boolean;
  onRescan: () => void;
  onSeed: (source: DiskSource) => void;
  onActivateOfflineChange: (value: boolean) => void;
}

/** The provisioning dialog's disk part: the detected disks, the last copy and the offline activation switch. */
export function DiskSeedSection(p: DiskSeedSectionProps) {
  return (
    <section className="space-y-3 border-t border-slate-200 pt-4">
      <div className="flex items-center justify-between gap-2">
        <h3 className="text-sm font-semibold text-slate-800">Muat Snapshot dari Disk</h3>
        <RescanButton scanning={p.scanning} onRescan={p.onRescan} />
      </div>
      {p.disks.length === 0 ? (
        <p className="rounded-lg border-2 border-dashed border-slate-300 px-4 py-3 text-sm text-slate-600">
          Tidak ada disk berisi <code>access-sync.git</code> yang terpasang. Colokkan flashdisk yang sudah disiapkan, lalu tekan{" "}
          <em>Pindai ulang</em>.
        </p>
      ) : (
        <ul className="space-y-2">
          {p.disks.map((d) => (
            <DiskRow key={d.path} source={d} seeding={p.seeding} onSeed={p.onSeed}>
              {d.hasConfiguredGate === false && <div className="text-xs text-amber-700">Gate mesin ini tidak ada pada disk tersebut.</div>}
              {d.matchesActive && <div className="text-xs text-slate-500">Sudah sama dengan snapshot yang aktif.</div>}
            </DiskRow>
          ))}
        </ul>
      )}
      {p.seeded && p.seededFrom && (
        <div className="space-y-2 rounded-lg border border-emerald-200 bg-emerald-50 px-3 py-2 text-sm text-emerald-800">
          <p role="status">
            {`Objek tersalin dari ${sourceLabel(p.seededFrom)} — revisi ${rev12(p.seeded.revision)}${
              p.seeded.cloned ? " (clone baru)" : " (menambah clone yang ada)"
            }. Tekan `}
            <em>Cari</em> untuk memilih gate.
          </p>
          <label className="flex items-start gap-2 text-xs">
            <input
              type="checkbox"
              className="mt-0.5"
              checked={p.activateOffline}
              onChange={(e) => p.onActivateOfflineChange(e.target.checked)}
            />
            <span>
              Aktifkan langsung tanpa menunggu jaringan. Snapshot dari disk dipakai apa adanya — server belum sempat mengonfirmasinya — dan gate
              akan berpindah sendiri ke snapshot server pada sinkronisasi pertama yang berhasil.
            </span>
          </label>
          {p.activateOffline && !p.provisioned && <p className="text-xs">Aktivasi berjalan setelah gate dipilih dan disimpan.</p>}
        </div>
      )}
      <p className="text-[11px] text-slate-500">
        Mempercepat pemasangan, bukan mengganti server. URL repository di atas tetap dipakai dan tidak ikut berubah; disk hanya menyumbang objek
        git, sedangkan commit yang disajikan gate tetap ditentukan server. Siapkan disk dengan <code>git clone --bare &lt;url&gt; access-sync.git</code>{" "}
        di akar flashdisk.
      </p>
    </section>
  );
}
