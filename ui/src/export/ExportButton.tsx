import { DownloadIcon, Spinner } from "../ui/icons";

/** The header's export pill. It never takes the focus, so the scanner keeps it. */
export function ExportButton({ onExport, exporting }: { onExport: () => void; exporting: boolean }) {
  return (
    <button
      type="button"
      tabIndex={-1}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onExport}
      disabled={exporting}
      title="Simpan rekap kehadiran gate ini sebagai CSV di Desktop."
      aria-label="Export rekap kehadiran ke CSV"
      className="flex h-6 items-center gap-1.5 rounded-full border border-zo-line bg-zo-pale px-3 text-xs font-semibold text-[#0A898B] hover:bg-[#d9ecec]"
    >
      {exporting ? <Spinner className="h-3 w-3" /> : <DownloadIcon size={13} />}
      {exporting ? "Menyimpan" : "Export"}
    </button>
  );
}
