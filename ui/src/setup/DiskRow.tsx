import type { ReactNode } from "react";
import { formatCount, rev12 } from "../format/format";
import type { DiskSource, SeedResult } from "../ipc/types";

/** "Revisi {rev12}…" with the participant and gate counts the disk reported. */
export function diskRevisionLine(d: DiskSource): string {
  let line = `Revisi ${rev12(d.revision ?? "")}`;
  if (d.participantCount != null) line += ` · ${formatCount(d.participantCount)} peserta`;
  if (d.gateCount != null) line += ` · ${d.gateCount} gate`;
  return line;
}

/** The label a copied source goes by. */
export const sourceLabel = (d: DiskSource): string => d.volumeLabel || "disk";

export function Chip({ children }: { children: ReactNode }) {
  return <span className="rounded-full bg-slate-100 px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wide text-slate-600">{children}</span>;
}

export interface SeedButtonProps {
  source: DiskSource;
  /** The path being copied, or null. */
  seeding: string | null;
  onSeed: (source: DiskSource) => void;
}

/** "Muat" for one source: "Menyalin…" while it is copied, disabled while any copy runs or the source is broken. */
export function SeedButton({ source, seeding, onSeed }: SeedButtonProps) {
  return (
    <button
      type="button"
      disabled={seeding !== null || source.error != null}
      onClick={() => onSeed(source)}
      className="h-8 shrink-0 rounded-lg bg-zo px-3 text-xs font-semibold text-white hover:bg-zo-dark"
    >
      {seeding === source.path ? "Menyalin…" : "Muat"}
    </button>
  );
}

/** One detected disk: label and kind, path, its revision or error, further lines, and its "Muat". */
export function DiskRow({ source, seeding, onSeed, children }: SeedButtonProps & { children?: ReactNode }) {
  return (
    <li className="flex items-center gap-3 rounded-lg border border-[#e2e8f0] px-3 py-2">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-sm font-semibold text-slate-900">{source.volumeLabel}</span>
          <Chip>{source.removable ? "lepasan" : "internal"}</Chip>
        </div>
        <div className="truncate font-mono text-[11px] text-slate-500">{source.path}</div>
        {source.error != null ? (
          <div className="text-xs text-red-600">{source.error}</div>
        ) : (
          <div className="text-xs text-slate-600">{diskRevisionLine(source)}</div>
        )}
        {children}
      </div>
      <SeedButton source={source} seeding={seeding} onSeed={onSeed} />
    </li>
  );
}

/** The last successful copy and where it came from. */
export interface DiskCopy {
  result: SeedResult;
  from: DiskSource;
}

/** "Pindai ulang", reading "Memindai…" and disabled while the drives are scanned. */
export function RescanButton({ scanning, onRescan }: { scanning: boolean; onRescan: () => void }) {
  return (
    <button type="button" disabled={scanning} onClick={onRescan} className="shrink-0 text-sm font-medium text-zo hover:underline">
      {scanning ? "Memindai…" : "Pindai ulang"}
    </button>
  );
}
