import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { formatWibDateTime } from "../format/format";
import { CheckIcon, CrossIcon, ExclamationIcon } from "../ui/icons";
import { rosterRow, scanAt, type RosterModel, type RosterRow, type RowScan } from "./roster";
import type { RosterBase } from "./rosterBase";

export const ROW_HEIGHT = 44;
const HEADER_HEIGHT = 36;
export const FRESH_MS = 60_000;
export const FRESH_TICK_MS = 15_000;

export interface RosterTableProps {
  model: RosterModel;
  /** Roster positions of the displayed rows, in display order. */
  positions: Int32Array;
  arrivalsOnly: boolean;
  /** No row is displayed because the search or the category filter hides every one. */
  hiddenByFilter?: boolean;
  onOpenHistory: (pesertaId: string, name: string) => void;
}

/** The activity chip of a roster row or a history row. */
export function ActivityChip({ aktivitas }: { aktivitas: RosterRow["aktivitas"] }) {
  if (aktivitas === "checkout")
    return <span className="rounded-full bg-orange-100 px-2.5 py-0.5 text-xs font-semibold text-orange-700">Keluar</span>;
  if (aktivitas === "checkin")
    return <span className="rounded-full bg-zo-pale px-2.5 py-0.5 text-xs font-semibold text-zo">Masuk</span>;
  return <span className="rounded-full bg-slate-100 px-2.5 py-0.5 text-xs font-semibold text-slate-500">Belum Masuk</span>;
}

function StatusMark({ row }: { row: RosterRow }) {
  if (row.granted === true)
    return (
      <span className="inline-flex h-6 w-6 items-center justify-center rounded-full bg-zo-pale text-zo">
        <CheckIcon size={14} strokeWidth={3} />
      </span>
    );
  if (row.granted === false)
    return (
      <span title={row.alasan ?? undefined} className="inline-flex h-6 w-6 items-center justify-center rounded-full bg-red-100 text-red-600">
        <CrossIcon size={14} strokeWidth={3} />
      </span>
    );
  if (!row.cardBound)
    return (
      <span className="group relative inline-flex">
        <span
          tabIndex={0}
          aria-label="Kartu belum diikat"
          className="inline-flex h-6 w-6 items-center justify-center rounded-full bg-amber-100 text-amber-600"
        >
          <ExclamationIcon size={14} strokeWidth={3} />
        </span>
        <span
          role="tooltip"
          className="pointer-events-none absolute right-full top-1/2 z-20 mr-2 hidden w-56 -translate-y-1/2 rounded-md bg-slate-800 px-2 py-1 text-xs text-white shadow group-focus-within:block group-hover:block"
        >
          Peserta terdaftar pada gate ini tetapi kartunya belum diikat.
        </span>
      </span>
    );
  return <span className="text-slate-400">—</span>;
}

function NameCell({ row, onOpenHistory }: { row: RosterRow; onOpenHistory: RosterTableProps["onOpenHistory"] }) {
  return (
    <span className="flex min-w-0 items-center gap-2">
      {row.simulated && (
        <span className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 text-[10px] font-semibold uppercase text-amber-700">Simulasi</span>
      )}
      {row.name && row.pesertaId ? (
        <button
          type="button"
          className="truncate text-left font-medium text-slate-800 hover:text-zo hover:underline"
          onClick={() => onOpenHistory(row.pesertaId, row.name)}
        >
          {row.name}
        </button>
      ) : row.name ? (
        <span className="truncate font-medium text-slate-800">{row.name}</span>
      ) : (
        <span className="truncate italic text-slate-400" title={row.credentialRef ?? undefined}>
          Kartu tidak dikenal
        </span>
      )}
    </span>
  );
}

interface RowViewProps extends RowScan {
  base: RosterBase;
  /** Roster position of the row. */
  pos: number;
  /** Position in the displayed order, from 0. */
  index: number;
  /** Milliseconds since the row's activity while it is fresh; null once it is not. */
  freshAge: number | null;
  onOpenHistory: RosterTableProps["onOpenHistory"];
}

/**
 * One table row. Kept from one scroll frame to the next as long as its
 * inputs are the same, so a frame renders only the rows that scrolled in.
 */
const RowView = memo(function RowView({ base, pos, index, freshAge, onOpenHistory, ...scan }: RowViewProps) {
  const row = rosterRow(base, pos, scan);
  const fresh = freshAge !== null;
  return (
    <tr className={fresh ? "row-fresh" : undefined} style={{ height: ROW_HEIGHT, animationDelay: fresh ? `-${freshAge}ms` : undefined }}>
      <td className="border-b border-[#e2e8f0] px-3 tabular-nums text-slate-400">{index + 1}</td>
      <td className="border-b border-[#e2e8f0] px-3">
        <NameCell row={row} onOpenHistory={onOpenHistory} />
      </td>
      <td className="truncate border-b border-[#e2e8f0] px-3 text-slate-600">{row.position || "—"}</td>
      <td className="truncate border-b border-[#e2e8f0] px-3 text-slate-600">{row.origin || "—"}</td>
      <td className="truncate border-b border-[#e2e8f0] px-3 tabular-nums text-slate-600">{formatWibDateTime(row.createdAt)}</td>
      <td className="border-b border-[#e2e8f0] px-3">
        <ActivityChip aktivitas={row.aktivitas} />
      </td>
      <td className="border-b border-[#e2e8f0] px-3">
        <StatusMark row={row} />
      </td>
    </tr>
  );
});

function Spacer({ height }: { height: number }) {
  return (
    <tr aria-hidden="true">
      <td colSpan={7} style={{ height, padding: 0, border: 0 }} />
    </tr>
  );
}

const COLUMNS = ["No", "Nama Peserta", "Jabatan", "Asal Peserta", "Tanggal/Waktu", "Aktivitas", "Status"];
const WIDTHS = ["4rem", undefined, "14%", "14%", "15.5rem", "8rem", "5rem"];

/**
 * The participant table. Only the rows in view (and a few around them) are
 * rendered, so 100,000 participants scroll as smoothly as 100. A row whose
 * activity is less than a minute old carries the fading "row-fresh" mark;
 * the table's clock moves when the rows change and every 15 s while a row is
 * fresh.
 */
export const RosterTable = memo(function RosterTable({ model, positions, arrivalsOnly, hiddenByFilter = false, onOpenHistory }: RosterTableProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const virtualizer = useVirtualizer({
    count: positions.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    // Rows drawn beyond each edge of the view. Every row scrolled in costs
    // its layout and paint in the frame that shows it (in software, without
    // a GPU), so a few rows cover a wheel step and no more are drawn.
    overscan: 4,
    paddingStart: HEADER_HEIGHT,
    initialRect: { width: 1024, height: 600 },
  });

  const [clock, setClock] = useState(() => Date.now());
  useEffect(() => setClock(Date.now()), [model, positions]);
  const newest = useMemo(() => {
    let max = -Infinity;
    for (const pos of positions) {
      const t = model.scans.createdMs(pos);
      if (t > max) max = t;
    }
    return max;
  }, [model, positions]);
  const anyFresh = clock - newest <= FRESH_MS;
  useEffect(() => {
    if (!anyFresh) return;
    const timer = setInterval(() => setClock(Date.now()), FRESH_TICK_MS);
    return () => clearInterval(timer);
  }, [anyFresh]);

  const items = virtualizer.getVirtualItems();
  const top = items.length ? items[0].start - HEADER_HEIGHT : 0;
  const bottom = items.length ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;

  return (
    <div ref={scrollRef} className="scrollbar-thin min-h-0 flex-1 overflow-y-auto">
      <table className="w-full table-fixed border-separate border-spacing-0 text-sm">
        <colgroup>
          {WIDTHS.map((w, i) => (
            <col key={i} style={w ? { width: w } : undefined} />
          ))}
        </colgroup>
        <thead className="sticky top-0 z-10 bg-slate-50">
          <tr>
            {COLUMNS.map((c) => (
              <th key={c} style={{ height: HEADER_HEIGHT }} className="border-b border-[#e2e8f0] px-3 text-left text-xs font-semibold uppercase tracking-wide text-slate-500">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {positions.length === 0 ? (
            <tr>
              <td colSpan={COLUMNS.length} className="px-3 py-10 text-center text-slate-500">
                {hiddenByFilter
                  ? "Tidak ada peserta yang cocok dengan pencarian atau filter."
                  : arrivalsOnly
                  ? "Belum ada pemindaian. Peserta akan tampil di sini begitu kartunya dipindai."
                  : "Belum ada peserta terdaftar pada gate ini."}
              </td>
            </tr>
          ) : (
            <>
              {top > 0 && <Spacer height={top} />}
              {items.map((item) => {
                const pos = positions[item.index];
                const created = model.scans.createdMs(pos);
                const age = Math.max(0, clock - created);
                const fresh = !Number.isNaN(created) && age <= FRESH_MS;
                return (
                  <RowView
                    key={pos}
                    base={model.base}
                    pos={pos}
                    {...scanAt(model, pos)}
                    index={item.index}
                    freshAge={fresh ? age : null}
                    onOpenHistory={onOpenHistory}
                  />
                );
              })}
              {bottom > 0 && <Spacer height={bottom} />}
            </>
          )}
        </tbody>
      </table>
    </div>
  );
});
