import { useEffect, useRef } from "react";

export type AdminView = "log" | "diagnostics" | "reprovision";

export const ADMIN_SHORTCUT_KEYS: Record<string, AdminView> = { d: "diagnostics", l: "log", h: "reprovision" };

export const ADMIN_PROMPTS: Record<AdminView, { title: string; description: string; confirmLabel: string }> = {
  log: {
    title: "Log Diagnostik",
    description: "Masukkan password administrator untuk melanjutkan.",
    confirmLabel: "Buka log",
  },
  diagnostics: {
    title: "Panel Diagnostik",
    description: "Masukkan password administrator untuk melanjutkan.",
    confirmLabel: "Buka panel",
  },
  reprovision: {
    title: "Provisioning Gate",
    description: "Hanya administrator. Mengubah gate akan mengosongkan ACL sampai snapshot berikutnya tervalidasi.",
    confirmLabel: "Buka provisioning",
  },
};

/** The administrator view a key press asks for: Ctrl or ⌘ with Shift and D, L or H. */
export function adminViewForKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">): AdminView | null {
  if (!(e.ctrlKey || e.metaKey) || !e.shiftKey) return null;
  const key = e.key.toLowerCase();
  return Object.hasOwn(ADMIN_SHORTCUT_KEYS, key) ? ADMIN_SHORTCUT_KEYS[key] : null;
}

/**
 * The console's administrator shortcuts, taken on the whole window in the
 * capture phase ahead of every element: an open view closes at once, a
 * closed one gets its password prompt (replacing another view's prompt).
 */
export function useAdminShortcuts(isOpen: (view: AdminView) => boolean, close: (view: AdminView) => void, ask: (view: AdminView) => void) {
  const latest = useRef({ isOpen, close, ask });
  latest.current = { isOpen, close, ask };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const view = adminViewForKey(e);
      if (!view) return;
      e.preventDefault();
      e.stopPropagation();
      const { isOpen, close, ask } = latest.current;
      if (isOpen(view)) close(view);
      else ask(view);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}
