import { useMemo, useRef, useState } from "react";
import { AdminPasswordDialog } from "../admin/AdminPasswordDialog";
import { formatCount, rev12 } from "../format/format";
import { seedFromDisk, syncNow } from "../ipc/commands";
import type { DiskSource, SyncStatus } from "../ipc/types";
import { rejectionText } from "../ui/feedback";
import { diskOfferKey, generatedSuffix, offeredDisk } from "./diskOffer";
import { useDiskSources } from "./useDiskSources";

/**
 * The console's banner for an attached disk whose snapshot differs from the
 * active one. Applying (behind the administrator password) copies the disk's
 * git objects into the clone and runs an ordinary sync pass; the server still
 * decides what the gate serves. Set-aside disks are remembered for the life
 * of the console only.
 */
export function DiskSeedOffer({ status }: { status: SyncStatus | null }) {
  const { disks } = useDiskSources();
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(() => new Set());
  const [pending, setPending] = useState<DiskSource | null>(null);
  const pendingRef = useRef<DiskSource | null>(null);
  pendingRef.current = pending;
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState("");

  const offered = useMemo(() => offeredDisk(disks, dismissed), [disks, dismissed]);
  const dismiss = (d: DiskSource) => setDismissed((prev) => new Set(prev).add(diskOfferKey(d)));

  const apply = async () => {
    const source = pendingRef.current;
    if (!source) return;
    setPending(null);
    setApplying(true);
    setError("");
    try {
      await seedFromDisk(source.path, false);
      await syncNow();
      dismiss(source);
    } catch (e) {
      setError(rejectionText(e));
    }
    setApplying(false);
  };

  const prompt = (
    <AdminPasswordDialog
      open={pending !== null}
      title="Terapkan snapshot dari disk"
      description="Objek dari disk akan disalin ke mesin ini, lalu sinkronisasi dijalankan seperti biasa. URL repository tidak berubah."
      confirmLabel="Terapkan"
      onCancel={() => setPending(null)}
      onUnlock={() => void apply()}
    />
  );

  if (!offered) return prompt;

  const active = status?.active_revision;
  let facts = `Revisi ${rev12(offered.revision ?? "")}`;
  if (offered.participantCount != null) facts += ` · ${formatCount(offered.participantCount)} peserta`;
  facts += generatedSuffix(offered.generatedAt);

  return (
    <>
      <div
        role="region"
        aria-label="Disk sinkronisasi"
        data-disk-offer=""
        className="mt-1 flex min-w-0 flex-1 items-center gap-4 rounded-xl border border-sky-200 bg-sky-50 px-4 py-3">
        <div className="min-w-0 flex-1 text-sm text-sky-900">
          <div className="font-semibold">{`Disk sinkronisasi terdeteksi — ${offered.volumeLabel}`}</div>
          <div>{facts}</div>
          <div className="text-xs text-sky-800">
            {active ? `Snapshot aktif sekarang: ${rev12(active)}` : "Gate ini belum menyajikan snapshot apa pun."}{" "}
            Menerapkan hanya menyalin objek dari disk lalu menyinkronkan seperti biasa — server tetap yang menentukan snapshot mana yang
            disajikan.
          </div>
          {error && <div className="mt-1 text-xs text-red-700">{error}</div>}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <button
            type="button"
            disabled={applying}
            onClick={() => dismiss(offered)}
            className="h-9 rounded-lg px-3 text-sm font-medium text-slate-600 hover:bg-sky-100"
          >
            Abaikan
          </button>
          <button
            type="button"
            disabled={applying}
            onClick={() => setPending(offered)}
            className="h-9 rounded-lg bg-zo px-4 text-sm font-semibold text-white hover:bg-zo-dark"
          >
            {applying ? "Menerapkan…" : "Terapkan"}
          </button>
        </div>
      </div>
      {prompt}
    </>
  );
}
