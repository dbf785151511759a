import { memo } from "react";
import type { RosterCounts } from "./rosterView";

/** The four counts over every listed participant, whatever the filters. */
export const StatsStrip = memo(function StatsStrip({ counts }: { counts: RosterCounts }) {
  const cells: Array<[string, number]> = [
    ["TOTAL PESERTA", counts.total],
    ["MASUK", counts.checkin],
    ["KELUAR", counts.checkout],
    ["BELUM MASUK", counts.none],
  ];
  return (
    <div className="grid grid-cols-4 gap-3 px-6">
      {cells.map(([label, value]) => (
        <div key={label} className="rounded-xl border border-[#e2e8f0] bg-white px-4 py-3">
          <div className="text-xs font-semibold uppercase tracking-wide text-slate-500">{label}</div>
          <div className="mt-1 font-display text-3xl font-bold tabular-nums text-slate-900">{String(value)}</div>
        </div>
      ))}
    </div>
  );
});
