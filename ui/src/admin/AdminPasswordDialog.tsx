import { useEffect, useRef, useState, type FormEvent } from "react";
import { verifyAdminPassword } from "../ipc/commands";
import { LAYER_LEVEL, useEscapeLayer } from "../ui/escapeLayers";
import { useAdminPromptPresence } from "./promptPresence";

export interface AdminPasswordDialogProps {
  open: boolean;
  title: string;
  description: string;
  confirmLabel?: string;
  onCancel: () => void;
  onUnlock: () => void;
}

export const FOCUS_DELAY_MS = 50;

/**
 * The administrator password prompt. Every opening starts empty and asks the
 * backend afresh; nothing is remembered between openings. While open it
 * counts as an open prompt for the scan console, which then keeps its reader
 * off. Escape cancels it wherever the focus is, also after a click on its
 * text (it is drawn above every other layer).
 */
export function AdminPasswordDialog({ open, title, description, confirmLabel = "Lanjut", onCancel, onUnlock }: AdminPasswordDialogProps) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const checkingRef = useRef(false);
  const fieldRef = useRef<HTMLInputElement | null>(null);
  const rootRef = useRef<HTMLDivElement | null>(null);
  useAdminPromptPresence(open);
  useEscapeLayer(open, rootRef, LAYER_LEVEL.prompt, onCancel);

  useEffect(() => {
    if (!open) return;
    setPassword("");
    setError("");
    setChecking(false);
    checkingRef.current = false;
    const timer = setTimeout(() => fieldRef.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open]);

  if (!open) return null;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    let unlocked = false;
    try {
      if (await verifyAdminPassword(password)) unlocked = true;
      else setError("Password salah.");
    } catch {
      setError("Verifikasi tidak dapat dijalankan.");
    }
    checkingRef.current = false;
    setChecking(false);
    setPassword("");
    if (unlocked) onUnlock();
    else fieldRef.current?.focus();
  };

  return (
    <div ref={rootRef} style={{ zIndex: LAYER_LEVEL.prompt }} className="fixed inset-0 flex items-center justify-center bg-slate-900/50 p-4">
      <form
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={submit}
        className="w-80 rounded-2xl bg-white p-6 shadow-2xl"
      >
        <h2 className="font-display text-lg font-semibold text-slate-900">{title}</h2>
        <p className="mt-1 text-sm text-slate-600">{description}</p>
        {error && <p className="mt-3 rounded-md border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">{error}</p>}
        <input
          ref={fieldRef}
          type="password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          placeholder="Password"
          autoComplete="off"
          className="mt-4 h-10 w-full rounded-lg border border-slate-300 px-3 text-sm outline-none focus:border-zo"
        />
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" onClick={onCancel} className="h-9 rounded-lg px-4 text-sm font-medium text-slate-600 hover:bg-slate-100">
            Batal
          </button>
          <button type="submit" disabled={checking} className="h-9 rounded-lg bg-zo px-4 text-sm font-semibold text-white hover:bg-zo-dark">
            {checking ? "Memeriksa…" : confirmLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
