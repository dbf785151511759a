import { useCallback, useRef, useState } from "react";
import { exportAttendance, openPath } from "../ipc/commands";
import type { ExportResult } from "../ipc/types";

/** The console's export routine and the state of its result dialog. */
export function useExport(announce: (text: string) => void, focusScanner: () => void) {
  const [exporting, setExporting] = useState(false);
  const [result, setResult] = useState<ExportResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folderNotice, setFolderNotice] = useState<string | null>(null);
  const running = useRef(false);

  const onExport = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setExporting(true);
    setFolderNotice(null);
    try {
      const r = await exportAttendance();
      setResult(r);
      announce(`Rekap tersimpan: ${r.summary_rows} peserta, ${r.scans_rows} baris scan.`);
    } catch (e) {
      const message = typeof e === "string" && e ? e : "Export gagal dijalankan.";
      setError(message);
      announce(`Export gagal: ${message}`);
    } finally {
      running.current = false;
      setExporting(false);
    }
  }, [announce]);

  const onOpenFolder = useCallback(async () => {
    if (!result) return;
    setFolderNotice(null);
    try {
      await openPath(result.folder);
    } catch {
      const notice = `Folder tidak dapat dibuka otomatis. Buka lokasi ini secara manual: ${result.folder}`;
      setFolderNotice(notice);
      announce(notice);
    }
  }, [result, announce]);

  const onCloseDialog = useCallback(() => {
    setResult(null);
    setError(null);
    setFolderNotice(null);
    focusScanner();
  }, [focusScanner]);

  return { exporting, result, error, folderNotice, dialogOpen: result !== null || error !== null, onExport, onOpenFolder, onCloseDialog };
}
