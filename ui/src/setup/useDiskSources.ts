import { useCallback, useEffect, useState } from "react";
import { detectDiskSources, onDiskSources } from "../ipc/commands";
import type { DiskSource } from "../ipc/types";
import { useSubscription } from "../ipc/useSubscription";

/**
 * The access-sync repositories found on the drives: scanned once when the
 * caller mounts and on `rescan`, replaced whole by every disk event while
 * mounted. A failed scan leaves the list as it was and shows nothing; a
 * payload arriving after unmounting is dropped.
 */
export function useDiskSources(): { disks: DiskSource[]; scanning: boolean; rescan: () => Promise<void> } {
  const [disks, setDisks] = useState<DiskSource[]>([]);
  const [scanning, setScanning] = useState(false);

  const rescan = useCallback(async () => {
    setScanning(true);
    try {
      setDisks(await detectDiskSources());
    } catch {
      // The list stays as it was.
    }
    setScanning(false);
  }, []);

  useEffect(() => {
    void rescan();
  }, [rescan]);
  useSubscription(onDiskSources, setDisks);

  return { disks, scanning, rescan };
}
