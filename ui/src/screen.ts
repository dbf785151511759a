import type { GateConfigView, SyncStatus } from "./ipc/types";

export type Screen = "loading" | "error" | "not-ready" | "console";

export interface RootState {
  loading: boolean;
  error: string;
  config: GateConfigView | null;
  status: SyncStatus | null;
  skipped: boolean;
}

/**
 * The application root's choice of screen, first match wins. The station
 * cannot decide scans while it has no gate, or while its scanner is not
 * active and no sync has ever succeeded; then the not-ready screen shows,
 * unless the operator chose to go on (or finished the setup) in this run.
 */
export function chooseScreen(s: RootState): Screen {
  if (s.loading) return "loading";
  if (s.error || !s.config) return "error";
  if (
    !s.skipped &&
    (s.config.gate_id == null ||
      (s.status !== null && s.status.scanner_state !== "active" && s.status.last_success_at == null))
  )
    return "not-ready";
  return "console";
}
