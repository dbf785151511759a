import type { GateConfigView } from "../ipc/types";
import { Placeholder } from "../ui/Placeholder";

export interface SetupWizardProps {
  /** Called with the saved configuration when the operator opens the console. */
  onDone: (config: GateConfigView) => void;
  onCancel: () => void;
}

/** Placeholder for the first-run setup wizard (built later). */
export function SetupWizard({ onCancel }: SetupWizardProps) {
  return <Placeholder name="SetupWizard" onClose={onCancel} />;
}
