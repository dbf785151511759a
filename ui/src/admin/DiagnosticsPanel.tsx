import type { GateConfigView, SyncStatus } from "../ipc/types";
import { Placeholder } from "../ui/Placeholder";

export interface DiagnosticsPanelProps {
  status: SyncStatus | null;
  onStatusChange: (status: SyncStatus) => void;
  onOpenLog: () => void;
  /** Runs a simulated scan; resolves once its decision is shown. */
  onSimulateScan: (pesertaId: string) => Promise<void>;
  onClearView: () => void;
  onClose: () => void;
  onDeviceReset: (config: GateConfigView) => void;
}

/** Placeholder for the administrator's diagnostics panel (built later). */
export function DiagnosticsPanel({ onClose }: DiagnosticsPanelProps) {
  return <Placeholder name="DiagnosticsPanel" onClose={onClose} />;
}
