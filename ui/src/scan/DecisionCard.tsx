import type { ParticipantPreview } from "../ipc/types";
import { CheckIcon, CrossIcon } from "../ui/icons";
import { ParticipantPhoto } from "./ParticipantPhoto";
import { categoryLabel, shortenAccommodation } from "./texts";

export type BadgeColor = "green" | "gray" | "red";

export interface DecisionCardProps {
  badge: string;
  badgeColor: BadgeColor;
  gateLabel: string;
  participant: ParticipantPreview | null;
  scanCounts: { checkIns: number; checkOuts: number };
  actionLabel: string;
  simulated: boolean;
  recorded: boolean;
  denialHint?: string;
  showAccommodation: boolean;
  autoCountdown: number | null;
  onRecord?: () => void;
  busy: boolean;
  error: string;
  onClose: () => void;
}

const TONES: Record<BadgeColor, { panel: string; icon: string; title: string }> = {
  green: { panel: "bg-[#00bdc1]/10", icon: "bg-[#00bdc1]", title: "text-[#18979a]" },
  gray: { panel: "bg-slate-100", icon: "bg-slate-600", title: "text-slate-700" },
  red: { panel: "bg-[#c62828]/10", icon: "bg-[#c62828]", title: "text-[#c62828]" },
};

function Chip({ children }: { children: string }) {
  return (
    <span className="rounded-full border border-slate-300 bg-white px-3 py-1 text-sm font-semibold uppercase tracking-wide text-slate-700">
      {children}
    </span>
  );
}

export function DecisionCard(p: DecisionCardProps) {
  const tone = TONES[p.badgeColor];
  const leaving = p.badgeColor === "gray";
  const person = p.participant;
  const accommodation =
    p.showAccommodation && person?.accommodation ? shortenAccommodation(person.accommodation, p.gateLabel) : null;
  const hidden = p.recorded ? "invisible" : "";
  return (
    <div className="grid min-h-[30rem] grid-cols-7 grid-rows-6 gap-4 pr-10">
      <div className="col-span-3 row-span-6">
        <ParticipantPhoto participant={person} />
      </div>

      <section className={`col-span-4 col-start-4 row-span-3 row-start-1 rounded-xl p-6 ${tone.panel} ${hidden}`}>
        <div className="flex items-center gap-4">
          <span className={`flex h-14 w-14 shrink-0 items-center justify-center rounded-full text-white ${tone.icon}`}>
            {p.badgeColor === "red" ? <CrossIcon size={32} strokeWidth={3} /> : <CheckIcon size={32} strokeWidth={3} />}
          </span>
          <h2 className={`font-display text-3xl font-bold uppercase ${tone.title}`}>{p.badge}</h2>
        </div>
        <p className="mt-3 text-lg text-slate-700">
          {p.badgeColor === "red" ? p.denialHint : `Partisipan ${p.gateLabel}`}
        </p>
        {accommodation && <p className="mt-1 text-lg font-semibold text-slate-800">{accommodation}</p>}
        {(p.scanCounts.checkIns > 0 || p.scanCounts.checkOuts > 0) && (
          <div className="mt-3 flex gap-2">
            {p.scanCounts.checkIns > 0 && <Chip>{`${p.scanCounts.checkIns}x MASUK`}</Chip>}
            {p.scanCounts.checkOuts > 0 && <Chip>{`${p.scanCounts.checkOuts}x KELUAR`}</Chip>}
          </div>
        )}
      </section>

      <section className={`col-span-4 col-start-4 row-span-2 row-start-4 flex flex-col justify-center px-2 ${hidden}`}>
        <div className="flex flex-wrap gap-2">
          {person?.category && <Chip>{categoryLabel(person.category)}</Chip>}
          {person?.origin && <Chip>{person.origin}</Chip>}
        </div>
        <div className="mt-2 font-display text-4xl font-bold uppercase text-slate-900">{person?.name}</div>
        {person?.position && <div className="mt-1 text-lg text-slate-600">{person.position}</div>}
      </section>

      <section className={`col-span-4 col-start-4 row-start-6 flex flex-col justify-end gap-2 ${hidden}`}>
        {p.simulated && <p className="text-sm font-semibold text-amber-700">Simulasi — dapat dibatalkan</p>}
        {p.error && <p className="rounded-md bg-red-50 px-3 py-2 text-sm text-red-700">{p.error}</p>}
        {p.onRecord ? (
          <>
            <button
              type="button"
              tabIndex={-1}
              disabled={p.busy}
              onClick={p.onRecord}
              className={`w-full rounded-xl py-4 font-display text-2xl font-bold text-white ${leaving ? "bg-slate-700" : "bg-[#1b5c5e]"}`}
            >
              {p.busy ? "Menyimpan…" : p.actionLabel}
            </button>
            <p className="text-center text-sm text-slate-500">
              {p.autoCountdown != null && p.autoCountdown > 0
                ? `Otomatis ${p.actionLabel} dalam ${p.autoCountdown} detik — Spasi/Enter untuk langsung`
                : `Tekan Spasi atau Enter untuk ${p.actionLabel}`}
            </p>
          </>
        ) : (
          <button
            type="button"
            tabIndex={-1}
            onClick={p.onClose}
            className="w-full rounded-xl bg-slate-200 py-4 font-display text-xl font-semibold text-slate-800 hover:bg-slate-300"
          >
            Tutup
          </button>
        )}
      </section>

      {p.recorded && (
        <section className="col-span-4 col-start-4 row-span-6 row-start-1 flex flex-col items-center justify-center gap-4 text-center">
          <span
            className={`success-pop flex h-32 w-32 items-center justify-center rounded-full text-white ${leaving ? "bg-slate-700" : "bg-[#0A898B]"}`}
          >
            <svg width="72" height="72" viewBox="0 0 24 24" fill="none" aria-hidden="true">
              <path className="success-draw" pathLength={48} d="M5 12.5l4.5 4.5L19 7.5" stroke="currentColor" strokeWidth={2.5} strokeLinecap="round" strokeLinejoin="round" />
            </svg>
          </span>
          <p className="success-rise font-display text-3xl font-bold text-slate-900">{`Berhasil ${p.actionLabel}`}</p>
          <p className="success-rise text-xl uppercase text-slate-600">{person?.name}</p>
        </section>
      )}
    </div>
  );
}
