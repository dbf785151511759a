import { useEffect, useState } from "react";
import { relativeCommitAge, rev8 } from "../format/format";
import { recentSnapshotCommits } from "../ipc/commands";
import type { SnapshotCommit } from "../ipc/types";

type Load = { kind: "waiting" } | { kind: "failed" } | { kind: "list"; commits: SnapshotCommit[] };

/** The server's latest snapshots, read afresh each time the tooltip opens. */
export function RecentSnapshotsTooltip({ activeCommit }: { activeCommit: string | null }) {
  const [load, setLoad] = useState<Load>({ kind: "waiting" });
  useEffect(() => {
    let live = true;
    recentSnapshotCommits(5).then(
      (commits) => live && setLoad({ kind: "list", commits: commits ?? [] }),
      () => live && setLoad({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, []);
  const now = Date.now() / 1000;
  return (
    <div role="tooltip" className="w-[320px] rounded-xl border border-[#e2e8f0] bg-white p-4 text-left shadow-xl">
      <div className="font-display text-sm font-semibold text-slate-900">Snapshot terbaru dari server</div>
      <div className="mt-2 text-xs">
        {load.kind === "failed" ? (
          <p className="text-slate-500">Riwayat tidak dapat dibaca saat ini.</p>
        ) : load.kind === "waiting" ? (
          <p className="text-slate-500">Membaca riwayat…</p>
        ) : load.commits.length === 0 ? (
          <p className="text-slate-500">Belum ada riwayat — mesin ini belum pernah mengunduh snapshot.</p>
        ) : (
          <ul className="space-y-1">
            {load.commits.map((c) => {
              const current = activeCommit !== null && activeCommit === c.commit;
              return (
                <li key={c.commit} className={`flex items-start justify-between gap-3 rounded-md px-2 py-1.5 ${current ? "bg-zo-pale" : ""}`}>
                  <span className="min-w-0">
                    <span
                      className={`block font-mono ${current ? "font-bold text-zo" : "text-slate-700"}`}
                      title={`Revisi ${c.revision ?? "(tidak terbaca)"}\ncommit ${c.commit}`}
                    >
                      {rev8(c.revision ?? c.commit)}
                    </span>
                    {c.revision === null && <span className="block text-amber-700">manifest tidak terbaca klien ini</span>}
                  </span>
                  <span className="flex shrink-0 items-center gap-2 text-slate-500">
                    {relativeCommitAge(c.timestamp, now)}
                    {current && <span className="font-semibold text-zo">aktif</span>}
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <p className="mt-3 border-t border-[#e2e8f0] pt-2 text-[11px] text-slate-500">
        Daftar yang diterbitkan server. Gate berpindah hanya lewat siklus sinkronisasi yang tervalidasi.
      </p>
    </div>
  );
}
