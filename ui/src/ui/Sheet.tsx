import { useRef, type FormEvent, type ReactNode } from "react";
import { useEscapeLayer } from "./escapeLayers";

/** A round close button with an accessible name. */
export function CloseButton({ label, onClick, glyph = "✕", className = "h-9 w-9" }: { label: string; onClick: () => void; glyph?: string; className?: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className={`flex shrink-0 items-center justify-center rounded-full leading-none text-slate-500 hover:bg-slate-100 ${className}`}
    >
      {glyph}
    </button>
  );
}

export interface SheetProps {
  title: string;
  /** The line under the title. */
  intro: ReactNode;
  closeLabel: string;
  onCancel: () => void;
  /** Makes the card a form submitted through this handler. */
  onSubmit?: (e: FormEvent) => void;
  /** The drawing level (a `LAYER_LEVEL`). */
  level: number;
  /** The card's width and spacing. */
  cardClass: string;
  children: ReactNode;
}

/**
 * A window-covering card over a dimmed, blurred backdrop that scrolls when
 * taller than the window: the title with its intro line and a close button;
 * Escape cancels while it is the topmost layer, wherever the focus is in it.
 */
export function Sheet({ title, intro, closeLabel, onCancel, onSubmit, level, cardClass, children }: SheetProps) {
  const Card = onSubmit ? "form" : "div";
  const rootRef = useRef<HTMLDivElement | null>(null);
  useEscapeLayer(true, rootRef, level, onCancel);
  return (
    <div ref={rootRef} style={{ zIndex: level }} className="fixed inset-0 overflow-y-auto bg-slate-900/40 p-4 backdrop-blur-sm">
      <Card
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={onSubmit}
        className={`mx-auto my-8 w-full rounded-2xl bg-white p-6 shadow-2xl ${cardClass}`}
      >
        <div className="flex items-start justify-between gap-4">
          <div>
            <h2 className="font-display text-xl font-semibold text-slate-900">{title}</h2>
            <div className="text-sm text-slate-600">{intro}</div>
          </div>
          <CloseButton label={closeLabel} onClick={onCancel} />
        </div>
        {children}
      </Card>
    </div>
  );
}
