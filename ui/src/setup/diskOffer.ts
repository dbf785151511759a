// Which disk the console offers: the first one, in list order, that carries
// a readable snapshot other than the active one, does not lack the
// station's gate, and was not set aside in this console.

import { formatLocalDateTime } from "../format/format";
import type { DiskSource } from "../ipc/types";

/** The key under which a disk's snapshot is set aside: "{path}@{commit}". */
export const diskOfferKey = (d: DiskSource): string => `${d.path}@${d.commit}`;

export function offeredDisk(disks: DiskSource[], dismissed: ReadonlySet<string>): DiskSource | null {
  return (
    disks.find(
      (d) =>
        d.error == null &&
        d.commit != null &&
        !d.matchesActive &&
        d.hasConfiguredGate !== false &&
        !dismissed.has(diskOfferKey(d)),
    ) ?? null
  );
}

/** " · dibuat {time}" for a readable generation time, else nothing. */
export function generatedSuffix(generatedAt: string | null): string {
  if (!generatedAt) return "";
  const ms = new Date(generatedAt).getTime();
  return Number.isFinite(ms) ? ` · dibuat ${formatLocalDateTime(ms / 1000)}` : "";
}
