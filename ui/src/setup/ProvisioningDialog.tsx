import type { GateConfigView } from "../ipc/types";
import { Placeholder } from "../ui/Placeholder";

export interface ProvisioningDialogProps {
  /** Called with the configuration returned by the main save. */
  onProvisioned: (config: GateConfigView) => void;
  onCancel: () => void;
}

/** Placeholder for the re-provisioning dialog (built later). */
export function ProvisioningDialog({ onCancel }: ProvisioningDialogProps) {
  return <Placeholder name="ProvisioningDialog" onClose={onCancel} />;
}
