import type { ReactNode } from "react";
import { CrossIcon, Spinner } from "../ui/icons";

/** The modal layer of the decision dialog: dimmed backdrop button, scrolling panel, round close button. */
export function DecisionModalFrame({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <div role="dialog" aria-modal="true" aria-label="Hasil verifikasi kartu" className="fixed inset-0 z-40 flex items-center justify-center p-4">
      <button
        type="button"
        tabIndex={-1}
        aria-label="Tutup hasil verifikasi"
        className="absolute inset-0 cursor-default bg-slate-900/50"
        onClick={onClose}
      />
      <div className="scrollbar-thin relative max-h-[calc(100vh-2rem)] w-full max-w-[80rem] overflow-y-auto rounded-2xl bg-white p-4 shadow-2xl">
        <button
          type="button"
          tabIndex={-1}
          aria-label="Tutup"
          className="absolute right-3 top-3 z-10 flex h-9 w-9 items-center justify-center rounded-full bg-slate-100 text-slate-600 hover:bg-slate-200"
          onClick={onClose}
        >
          <CrossIcon size={18} />
        </button>
        {children}
      </div>
    </div>
  );
}

/**
 * The blur of the console behind the checking overlay, put on the console's
 * content while a credential is being decided. A backdrop filter on the
 * overlay would blur the whole window again for every frame in which
 * anything under or inside it changes (the spinner turns, fresh roster rows
 * fade); a filter on the content blurs it once, and afterwards only where
 * the content itself changes. The content is not kept on a layer of its own
 * for it (will-change): without a GPU, such a layer makes every frame of the
 * console cost a window-sized composite, also while nothing is blurred.
 */
export const CHECKING_BLUR = "blur-sm";

/**
 * How long a credential is decided before the checking overlay dims and
 * blurs the window. A decision normally arrives within a few milliseconds;
 * dimming and blurring the window for it, and undoing that a frame later,
 * would flash on every card and cost a software-painted blur of the whole
 * window right where the decision is to be painted. Only a decision that
 * keeps the operator waiting shows the overlay.
 */
export const CHECKING_DELAY_MS = 200;

/**
 * Shown while one credential is being decided; it has no close control. It
 * blocks the window from the first moment; once `dimmed` (CHECKING_DELAY_MS
 * into the decision) it dims the window and shows the spinner, and the
 * console under it carries CHECKING_BLUR.
 */
export function CheckingOverlay({ dimmed }: { dimmed: boolean }) {
  if (!dimmed) return <div role="dialog" aria-modal="true" aria-label="Memeriksa kartu" className="fixed inset-0 z-40" />;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Memeriksa kartu"
      className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/40"
    >
      <div className="flex items-center gap-3 rounded-xl bg-white px-6 py-4 shadow-xl">
        <Spinner className="h-6 w-6" />
        <span className="font-display text-lg font-semibold text-slate-800">Memeriksa kartu…</span>
      </div>
    </div>
  );
}

/** A red panel for a credential without participant: white cross, title and hint. */
export function UnknownCardPanel({ title, hint }: { title: string; hint: string }) {
  return (
    <div className="flex min-h-[24rem] flex-col items-center justify-center gap-4 rounded-xl bg-[#c62828] p-10 text-center text-white">
      <span className="flex h-24 w-24 items-center justify-center rounded-full bg-white/20">
        <CrossIcon size={56} strokeWidth={2.5} />
      </span>
      <h2 className="font-display text-4xl font-bold uppercase">{title}</h2>
      <p className="text-lg text-white/90">{hint}</p>
    </div>
  );
}
