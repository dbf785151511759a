import type { ReactNode } from "react";
import { failureText } from "../ipc/client";
import { cancelSync } from "../ipc/commands";
import { SyncProgressBar } from "../status/SyncProgressBar";
import { useSyncProgress } from "../status/useSyncProgress";

/** A rejection as the operator sees it: the text itself, an error's message, else the value as text. */
export const rejectionText = (e: unknown): string => failureText(e, String(e));

/** The red box of a view's one error line; nothing while the text is empty. */
export function ErrorLine({ text, className = "" }: { text: string; className?: string }) {
  if (!text) return null;
  return (
    <div role="alert" className={`whitespace-pre-wrap break-words rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700 ${className}`}>
      {text}
    </div>
  );
}

/**
 * The transfer progress while one is reported, with a cancel that asks the
 * station to stop it (a refusal is ignored), and an optional note under it.
 */
export function TransferProgress({ className = "", children }: { className?: string; children?: ReactNode }) {
  const { progress, stalled } = useSyncProgress();
  if (!progress) return null;
  return (
    <div className={className}>
      <SyncProgressBar progress={progress} stalled={stalled} onCancel={() => void cancelSync().catch(() => undefined)} />
      {children}
    </div>
  );
}
