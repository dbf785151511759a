// Texts of the transfer-progress display, derived from one report.

import { formatBytes, formatCount } from "../format/format";
import type { SyncProgress } from "../ipc/types";

export interface ProgressTexts {
  heading: string;
  amount: string;
  ratio: number | null;
  line: string;
  stallNote: string;
}

const HEADINGS: Record<string, string> = {
  clone: "Unduh awal",
  seed: "Menyalin dari disk",
  checkout: "Menerapkan berkas",
};

export function progressTexts(p: SyncProgress): ProgressTexts {
  const checkout = p.phase === "checkout";
  const ratio = p.total_objects > 0 ? Math.min(1, p.received_objects / p.total_objects) : null;
  let amount = checkout
    ? `${formatCount(p.received_objects)} berkas`
    : p.received_bytes > 0
      ? formatBytes(p.received_bytes)
      : "";
  if (ratio != null) amount += ` · ${Math.round(ratio * 100)}%`;
  let line: string;
  if (p.received_objects === 0 && p.total_objects === 0) {
    line = p.phase === "seed" ? "Membaca disk…" : "Menghubungi server…";
  } else {
    line = formatCount(p.received_objects);
    if (p.total_objects > 0) line += ` / ${formatCount(p.total_objects)}`;
    line += checkout ? " berkas" : " objek";
    if (p.indexed_objects > 0) line += ` · ${formatCount(p.indexed_objects)} terindeks`;
  }
  return {
    heading: HEADINGS[p.phase] ?? "Sinkronisasi",
    amount,
    ratio,
    line,
    stallNote:
      p.phase === "seed"
        ? "Tidak ada data terbaca. Pastikan disknya masih terpasang."
        : "Tidak ada data masuk. Bila jaringan baru saja berganti, siklus ini akan gagal sendiri lalu dicoba ulang.",
  };
}
