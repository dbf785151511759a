import type { ReactNode } from "react";

/**
 * A stand-in for an administrator view that is not part of this build yet.
 * It names the view and offers nothing but closing.
 */
export function Placeholder({ name, onClose, children }: { name: string; onClose: () => void; children?: ReactNode }) {
  return (
    <div role="dialog" aria-modal="true" aria-label={name} className="fixed inset-0 z-50 flex items-center justify-center bg-slate-900/50 p-4">
      <div className="w-full max-w-md rounded-2xl bg-white p-6 shadow-2xl" data-placeholder={name}>
        <h2 className="font-display text-lg font-semibold text-slate-900">{name}</h2>
        <p className="mt-2 text-sm text-slate-600">Placeholder: this view is not built yet.</p>
        {children}
        <div className="mt-5 flex justify-end">
          <button type="button" onClick={onClose} className="h-9 rounded-lg bg-zo px-4 text-sm font-semibold text-white hover:bg-zo-dark">
            Tutup
          </button>
        </div>
      </div>
    </div>
  );
}
