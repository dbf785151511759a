// The setup wizard's steps and how the mode shapes them.

import type { DiskSource } from "../ipc/types";

export const STEPS = ["Mode", "Server", "Disk", "Gate", "Selesai"] as const;
export type StepName = (typeof STEPS)[number];

/** Where the station's first data comes from. */
export type WizardMode = "online" | "disk" | "path";

export const stepIndex = (name: StepName): number => STEPS.indexOf(name);

const skipped = (i: number, mode: WizardMode) => mode === "online" && STEPS[i] === "Disk";

/** The steps shown for a mode: all five, without "Disk" when online. */
export function visibleSteps(mode: WizardMode): StepName[] {
  return STEPS.filter((_, i) => !skipped(i, mode));
}

/** The step after `current`, never past "Selesai". */
export function nextStep(current: number, mode: WizardMode): number {
  let i = current + 1;
  if (skipped(i, mode)) i++;
  return Math.min(i, STEPS.length - 1);
}

/** The step before `current`, never before "Mode". */
export function previousStep(current: number, mode: WizardMode): number {
  let i = current - 1;
  if (skipped(i, mode)) i--;
  return Math.max(i, 0);
}

/** A disk that can be copied from: one whose inspection found no error. */
export const isUsableDisk = (d: DiskSource): boolean => d.error == null;

/**
 * Whether a new disk list moves the wizard to the disk mode: only while the
 * operator has not chosen a mode by hand, and only when a usable disk is there.
 */
export function switchesToDisk(chosenByHand: boolean, disks: DiskSource[]): boolean {
  return !chosenByHand && disks.some(isUsableDisk);
}
