import { Fragment } from "react";
import type { StepName } from "../wizardSteps";

/** The visible steps in a row: done ones ticked, the current one numbered in solid teal. */
export function WizardStepper({ steps, current }: { steps: StepName[]; current: StepName }) {
  const at = steps.indexOf(current);
  return (
    <ol className="flex items-center gap-2" aria-label="Langkah pemasangan">
      {steps.map((name, i) => {
        const done = i < at;
        const here = i === at;
        const disc = done
          ? "bg-zo-pale text-zo"
          : here
            ? "bg-zo text-white"
            : "bg-slate-100 text-slate-400";
        return (
          <Fragment key={name}>
            {i > 0 && <li aria-hidden="true" className={`h-px min-w-3 flex-1 ${i <= at ? "bg-zo-line" : "bg-slate-200"}`} />}
            <li className="flex items-center gap-2" aria-current={here ? "step" : undefined}>
              <span className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold ${disc}`}>
                {done ? "✓" : i + 1}
              </span>
              <span className={`hidden text-sm sm:inline ${here ? "font-semibold text-slate-900" : "text-slate-500"}`}>{name}</span>
            </li>
          </Fragment>
        );
      })}
    </ol>
  );
}
