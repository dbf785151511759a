import { useEffect, useRef } from "react";
import { rev12 } from "../../format/format";
import type { DiskSource, SeedResult } from "../../ipc/types";
import { Chip, DiskRow, RescanButton, SeedButton, diskRevisionLine, sourceLabel } from "../DiskRow";
import { INPUT_CLASS } from "./fields";

export interface ManualPathInputProps {
  path: string;
  onPathChange: (v: string) => void;
  onInspect: () => void;
  inspecting: boolean;
  inspected: DiskSource | null;
  seeding: string | null;
  onSeed: (source: DiskSource) => void;
  prominent: boolean;
}

export function ManualPathInput(p: ManualPathInputProps) {
  const fieldRef = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (p.prominent) fieldRef.current?.focus();
  }, [p.prominent]);

  const body = (
    <div className="space-y-2">
      <div className="flex gap-2">
        <input
          ref={fieldRef}
          aria-label="Path repository"
          className={`${INPUT_CLASS} font-mono`}
          value={p.path}
          placeholder="/Volumes/FLASHDISK/data/access-sync.git"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          onChange={(e) => p.onPathChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              p.onInspect();
            }
          }}
        />
        <button
          type="button"
          disabled={p.inspecting || p.path.trim() === ""}
          onClick={p.onInspect}
          className="h-9 shrink-0 rounded-lg border border-zo px-3 text-sm font-semibold text-zo hover:bg-zo-pale"
        >
          {p.inspecting ? "Memeriksa…" : "Periksa"}
        </button>
      </div>
      {p.inspected &&
        (p.inspected.error != null ? (
          <div className="rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs text-red-700">{p.inspected.error}</div>
        ) : (
          <div className="flex items-center gap-3 rounded-lg border border-[#e2e8f0] px-3 py-2">
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="truncate text-sm font-semibold text-slate-900">{p.inspected.volumeLabel}</span>
                <Chip>{p.inspected.bare ? "bare" : "working"}</Chip>
              </div>
              <div className="text-xs text-slate-600">{diskRevisionLine(p.inspected)}</div>
            </div>
            <SeedButton source={p.inspected} seeding={p.seeding} onSeed={p.onSeed} />
          </div>
        ))}
      <p className="text-[11px] text-slate-500">
        Menerima layout <code>--bare</code> maupun clone biasa. Contoh Windows: <code>E:\data\access-sync.git</code>.
      </p>
    </div>
  );

  if (p.prominent)
    return (
      <section className="rounded-xl border-2 border-zo p-3">
        <h3 className="mb-2 text-sm font-semibold text-zo-dark">Path repository</h3>
        {body}
      </section>
    );
  return (
    <details className="rounded-lg border border-[#e2e8f0] px-3 py-2">
      <summary className="cursor-pointer text-sm text-slate-700">Repository tidak terdeteksi? Isi pathnya sendiri</summary>
      <div className="mt-2">{body}</div>
    </details>
  );
}

export interface DiskStepProps {
  disks: DiskSource[];
  scanning: boolean;
  seeding: string | null;
  seeded: SeedResult | null;
  seededFrom: DiskSource | null;
  onRescan: () => void;
  onSeed: (source: DiskSource) => void;
  /** Mode "path": the typed path comes first. */
  manualFirst: boolean;
  manualPath: string;
  onManualPathChange: (v: string) => void;
  onInspect: () => void;
  inspecting: boolean;
  inspected: DiskSource | null;
}

export function DiskStep(p: DiskStepProps) {
  const manual = (
    <ManualPathInput
      path={p.manualPath}
      onPathChange={p.onManualPathChange}
      onInspect={p.onInspect}
      inspecting={p.inspecting}
      inspected={p.inspected}
      seeding={p.seeding}
      onSeed={p.onSeed}
      prominent={p.manualFirst}
    />
  );
  return (
    <div className="space-y-3">
      {p.manualFirst && manual}
      <div className="flex items-center justify-between gap-2">
        <p className="text-sm text-slate-700">
          {p.manualFirst ? (
            "Atau pilih dari disk yang terdeteksi otomatis:"
          ) : (
            <>
              Pilih disk yang membawa snapshot, lalu tekan <em>Muat</em>.
            </>
          )}
        </p>
        <RescanButton scanning={p.scanning} onRescan={p.onRescan} />
      </div>
      {p.disks.length === 0 ? (
        <div className="space-y-1 rounded-lg border-2 border-dashed border-slate-300 px-4 py-3 text-sm text-slate-600">
          <p>
            Belum ada disk berisi <code>access-sync.git</code> yang terpasang.
          </p>
          <p>
            Colokkan flashdisk yang sudah disiapkan, lalu tekan <em>Pindai ulang</em>.
          </p>
          <p>
            Anda juga bisa menekan <em>Lanjut</em> dan mengunduh dari server.
          </p>
        </div>
      ) : (
        <ul className="space-y-2">
          {p.disks.map((d) => (
            <DiskRow key={d.path} source={d} seeding={p.seeding} onSeed={p.onSeed} />
          ))}
        </ul>
      )}
      {p.seeded && p.seededFrom && (
        <div role="status" className="rounded-lg border border-emerald-200 bg-emerald-50 px-3 py-2 text-sm text-emerald-800">
          {`Objek tersalin dari ${sourceLabel(p.seededFrom)} — revisi ${rev12(p.seeded.revision)}. Lanjut untuk memilih gate.`}
        </div>
      )}
      {!p.manualFirst && manual}
    </div>
  );
}
