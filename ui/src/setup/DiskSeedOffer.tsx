import type { SyncStatus } from "../ipc/types";

/**
 * Placeholder for the banner that offers a snapshot found on a disk (built
 * later). It shows nothing: without its disk detection there is never
 * anything to offer.
 */
export function DiskSeedOffer(_props: { status: SyncStatus | null }) {
  return null;
}
