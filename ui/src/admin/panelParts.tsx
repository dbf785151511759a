import type { ReactNode } from "react";
import type { ResultLine } from "./panelTexts";

export type InfoTone = "ok" | "warn";

export interface InfoRowProps {
  label: string;
  /** The value; absent shows "—". */
  value: string | number | null | undefined;
  mono?: boolean;
  /** Keep line feeds and break long values anywhere instead of cutting them off. */
  wrap?: boolean;
  tone?: InfoTone;
}

const TONES: Record<InfoTone, string> = { ok: "text-zo", warn: "text-amber-600" };

/** One fact: the label on the left, the value right-aligned. */
export function InfoRow({ label, value, mono = false, wrap = false, tone }: InfoRowProps) {
  const text = value == null || value === "" ? "—" : String(value);
  return (
    <div className="flex items-start justify-between gap-3 py-0.5 text-xs">
      <dt className="shrink-0 text-slate-500">{label}</dt>
      <dd
        title={wrap ? undefined : text}
        className={`min-w-0 text-right ${mono ? "font-mono text-[11px]" : ""} ${wrap ? "whitespace-pre-wrap break-all" : "truncate"} ${
          tone ? TONES[tone] : "text-slate-800"
        }`}
      >
        {text}
      </dd>
    </div>
  );
}

/** A titled group of facts or actions. */
export function PanelSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="border-t border-slate-100 pt-2">
      <h3 className="mb-1 text-[11px] font-semibold uppercase tracking-wide text-slate-400">{title}</h3>
      {children}
    </section>
  );
}

const RESULT_TONES = { ok: "text-zo", muted: "text-slate-500", warn: "text-amber-700" } as const;

/** The outcome line of a telemetry or attendance action. */
export function ResultText({ line }: { line: ResultLine }) {
  return <p className={`mt-1 text-xs ${RESULT_TONES[line.tone]}`}>{line.text}</p>;
}

export const PANEL_BUTTON = "w-full rounded-lg px-3 py-1.5 text-xs font-semibold";
export const AMBER_BUTTON = `${PANEL_BUTTON} border border-amber-300 bg-amber-50 text-amber-800 hover:bg-amber-100`;
export const QUIET_BUTTON = `${PANEL_BUTTON} border border-slate-200 text-slate-700 hover:bg-slate-50`;
export const TEAL_BUTTON = `${PANEL_BUTTON} bg-zo text-white hover:bg-zo-dark`;

export interface ConfirmBoxProps {
  tone: "amber" | "red";
  children: ReactNode;
  confirmLabel: string;
  /** The confirm button's label while `busy`, when it changes. */
  busyLabel?: string;
  busy: boolean;
  onConfirm: () => void;
  /** "Batal": never disabled. */
  onCancel: () => void;
}

const CONFIRM_TONES = {
  amber: { box: "border-amber-300 bg-amber-50 text-amber-900", button: "bg-amber-600 hover:bg-amber-700" },
  red: { box: "border-red-300 bg-red-50 text-red-900", button: "bg-red-600 hover:bg-red-700" },
} as const;

/** A question with its confirm button (disabled while busy) and "Batal". */
export function ConfirmBox({ tone, children, confirmLabel, busyLabel, busy, onConfirm, onCancel }: ConfirmBoxProps) {
  const t = CONFIRM_TONES[tone];
  return (
    <div className={`space-y-2 rounded-lg border px-2 py-2 text-xs ${t.box}`}>
      <p>{children}</p>
      <div className="flex gap-2">
        <button type="button" disabled={busy} onClick={onConfirm} className={`rounded-lg px-3 py-1.5 text-xs font-semibold text-white ${t.button}`}>
          {busy && busyLabel ? busyLabel : confirmLabel}
        </button>
        <button
          type="button"
          onClick={onCancel}
          className="rounded-lg border border-slate-200 bg-white px-3 py-1.5 text-xs font-semibold text-slate-700 hover:bg-slate-50"
        >
          Batal
        </button>
      </div>
    </div>
  );
}
