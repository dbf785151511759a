import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { LAYER_LEVEL, useEscapeLayer } from "../ui/escapeLayers";

export interface ModalDialogProps {
  open: boolean;
  onClose: () => void;
  title: string;
  children: ReactNode;
  panelClassName?: string;
  returnFocus?: () => void;
  noEscape?: boolean;
}

const FOCUSABLE =
  'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hasAttribute("disabled") && el.tabIndex !== -1,
  );
}

/**
 * An accessible modal: role dialog named by `title`, the first focusable
 * element focused on opening, Tab kept inside, Escape (unless `noEscape`;
 * while no layer is drawn above it, wherever the focus is) and a click on
 * the dimmed layer close it; `returnFocus` runs whenever it is closed.
 */
export function ModalDialog({ open, onClose, title, children, panelClassName = "", returnFocus, noEscape = false }: ModalDialogProps) {
  const panelRef = useRef<HTMLDivElement | null>(null);
  const layerRef = useRef<HTMLDivElement | null>(null);
  useEscapeLayer(open && !noEscape, layerRef, LAYER_LEVEL.dialog, onClose);
  const returnRef = useRef(returnFocus);
  returnRef.current = returnFocus;

  useEffect(() => {
    if (!open) {
      returnRef.current?.();
      return;
    }
    const frame = requestAnimationFrame(() => {
      const panel = panelRef.current;
      if (panel) focusables(panel)[0]?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || !panelRef.current) return;
    const items = focusables(panelRef.current);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      ref={layerRef}
      style={{ zIndex: LAYER_LEVEL.dialog }}
      className="fixed inset-0 flex items-center justify-center bg-black/40 p-4"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={onKeyDown}
        className={`scrollbar-thin max-h-[85vh] w-full overflow-y-auto rounded-2xl bg-white p-6 shadow-2xl ${panelClassName}`}
      >
        {children}
      </div>
    </div>
  );
}
