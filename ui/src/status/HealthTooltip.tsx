import type { SyncStatus } from "../ipc/types";
import { gateHealthChecks, healthSummary, type CheckState } from "./health";

const MARKS: Record<CheckState, { mark: string; tone: string }> = {
  ok: { mark: "✓", tone: "bg-emerald-500" },
  warn: { mark: "!", tone: "bg-amber-500" },
  fail: { mark: "✕", tone: "bg-red-500" },
};

export function HealthTooltip({ status }: { status: SyncStatus | null }) {
  const checks = gateHealthChecks(status);
  const summary = healthSummary(checks);
  return (
    <div role="tooltip" className="w-[320px] rounded-xl border border-[#e2e8f0] bg-white p-4 text-left shadow-xl">
      <div className="font-display text-sm font-semibold text-slate-900">Pemeriksaan kesehatan gate</div>
      <ul className="mt-3 space-y-2.5">
        {checks.map((c) => (
          <li key={c.label} className="flex gap-2.5">
            <span className={`mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded-full text-[10px] font-bold text-white ${MARKS[c.state].tone}`}>
              {MARKS[c.state].mark}
            </span>
            <span className="min-w-0">
              <span className="block text-xs font-bold text-slate-800">{c.label}</span>
              <span className="block break-words text-xs text-slate-500">{c.detail}</span>
            </span>
          </li>
        ))}
      </ul>
      <div className={`mt-3 flex items-center gap-2 border-t border-[#e2e8f0] pt-3 text-xs font-semibold ${summary.ok ? "text-emerald-700" : "text-amber-700"}`}>
        <span>{summary.ok ? "✓" : "!"}</span>
        <span>{summary.text}</span>
      </div>
    </div>
  );
}
