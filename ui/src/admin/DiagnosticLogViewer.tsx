import { Placeholder } from "../ui/Placeholder";

/** Placeholder for the diagnostic log viewer (built later). */
export function DiagnosticLogViewer({ open, onClose }: { open: boolean; onClose: () => void }) {
  return open ? <Placeholder name="DiagnosticLogViewer" onClose={onClose} /> : null;
}
