import { useId, type ReactNode } from "react";

export const INPUT_CLASS = "w-full rounded-lg border border-slate-300 px-3 py-2 text-sm outline-none focus:border-zo";

export interface FieldProps {
  label: string;
  note?: ReactNode;
  /** Draws the control, given the id its label points at. */
  children: (id: string) => ReactNode;
  /** A control beside the field (a button). */
  side?: ReactNode;
}

/** A labelled form field with an optional control beside it and a note under it. */
export function Field({ label, note, children, side }: FieldProps) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="mb-1 block text-xs font-semibold text-slate-700">
        {label}
      </label>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">{children(id)}</div>
        {side}
      </div>
      {note && <div className="mt-1 text-[11px] text-slate-500">{note}</div>}
    </div>
  );
}

/** The placeholder of an SSH private-key text area: the opening marker, an ellipsis, and the closing marker when asked. */
export function keyPlaceholder(withEnd: boolean): string {
  const lines = ["-----BEGIN OPENSSH PRIVATE KEY-----", "…"];
  if (withEnd) lines.push("-----END OPENSSH PRIVATE KEY-----");
  return lines.join("\n");
}
