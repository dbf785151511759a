import type { GateInfo } from "../ipc/types";

const joined = (parts: Array<string | null | undefined>) => parts.filter((p): p is string => !!p).join(" · ");

/** One gate as the operator recognises it: name, code and id, place and date, opening times. */
export function GateSummary({ gate }: { gate: GateInfo }) {
  const place = joined([gate.location, gate.date]);
  const times = joined([
    gate.checkin_start ? `Check-in ${gate.checkin_start}` : null,
    gate.checkout_start ? `Check-out ${gate.checkout_start}` : null,
  ]);
  return (
    <div className="min-w-0 text-left">
      <div className="truncate font-display text-base font-semibold text-slate-900">{gate.name ?? `Gate ${gate.id}`}</div>
      <div className="font-mono text-xs text-slate-600">
        {gate.code ? `Kode ${gate.code} · ` : ""}
        {`ID ${gate.id}`}
        {gate.mode ? ` · ${gate.mode}` : ""}
      </div>
      {place && <div className="text-xs text-slate-500">{place}</div>}
      {times && <div className="text-xs text-slate-500">{times}</div>}
    </div>
  );
}
