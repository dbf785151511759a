import type { SyncStatus } from "../ipc/types";

/** The gate's label: its name from the status, else the configured id, else "Gate". */
export function gateLabelOf(status: SyncStatus | null, gateId: string | null | undefined): string {
  return status?.gate_name || gateId || "Gate";
}

/**
 * The heading: the label without a leading word "gate" and the blanks after
 * it ("Gate 3" → "3"), or the whole label when that word is not followed by
 * a blank or nothing would remain.
 */
export function gateHeading(label: string): string {
  const m = /^\s*gate\s+(.*)$/is.exec(label);
  return m && m[1] ? m[1] : label;
}
