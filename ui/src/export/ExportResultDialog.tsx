import type { ExportResult } from "../ipc/types";
import { ModalDialog } from "./ModalDialog";

export interface ExportResultDialogProps {
  result: ExportResult | null;
  error: string | null;
  folderNotice: string | null;
  onOpenFolder: () => void;
  onClose: () => void;
}

/** Where the two CSV files went, or why the export failed. */
export function ExportResultDialog({ result, error, folderNotice, onOpenFolder, onClose }: ExportResultDialogProps) {
  const open = result !== null || error !== null;
  const title = error !== null ? "Export gagal" : "Rekap tersimpan";
  return (
    <ModalDialog open={open} onClose={onClose} title={title} panelClassName="max-w-[36rem]">
      <h2 className="font-display text-xl font-semibold text-slate-900">{title}</h2>
      {error !== null ? (
        <p className="mt-3 text-sm text-slate-700">{error}</p>
      ) : (
        result && (
          <>
            <p className="mt-3 text-sm text-slate-700">
              {`${result.summary_rows} peserta dan ${result.scans_rows} baris pemindaian tersimpan sebagai dua berkas CSV. Salin ke flashdisk atau kirim ke panitia pusat — berkas inilah salinan catatan kehadiran gate ini.`}
            </p>
            <dl className="mt-3 space-y-2 rounded-lg bg-slate-100 p-3 font-mono text-xs text-slate-700">
              <div>
                <dt className="font-semibold">Rekap per peserta</dt>
                <dd className="break-all">{result.summary_path}</dd>
              </div>
              <div>
                <dt className="font-semibold">Seluruh pemindaian</dt>
                <dd className="break-all">{result.scans_path}</dd>
              </div>
            </dl>
            {result.newly_marked === 0 && (
              <p className="mt-3 text-sm text-slate-600">
                Tidak ada catatan baru sejak export sebelumnya; kedua berkas tetap ditulis lengkap.
              </p>
            )}
            {folderNotice && (
              <p className="mt-3 break-all rounded-md border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">{folderNotice}</p>
            )}
          </>
        )
      )}
      <div className="mt-5 flex justify-end gap-2">
        {result && error === null && (
          <button type="button" onClick={onOpenFolder} className="h-9 rounded-lg border border-slate-300 px-4 text-sm font-medium text-slate-700 hover:bg-slate-50">
            Buka folder
          </button>
        )}
        <button type="button" onClick={onClose} className="h-9 rounded-lg bg-zo px-4 text-sm font-semibold text-white hover:bg-zo-dark">
          Tutup
        </button>
      </div>
    </ModalDialog>
  );
}
