import { useEffect, useRef } from "react";
import { RefreshIcon, SearchIcon } from "../ui/icons";
import { DropdownSelect } from "./DropdownSelect";
import { CATEGORY_FILTERS, SORTS, type SortKey } from "./rosterView";

export interface RosterToolbarProps {
  search: string;
  onSearch: (text: string) => void;
  category: string;
  onCategory: (value: string) => void;
  sort: SortKey;
  onSort: (value: SortKey) => void;
  refreshing: boolean;
  onRefresh: () => void;
  autoRecord: boolean;
  onToggleAutoRecord: () => void;
  /** Called after the search field gave the focus back (no key in it for `SEARCH_IDLE_MS`). */
  onSearchIdle?: () => void;
}

/** A search field left with the focus and no key this long hands it back to the reader. */
export const SEARCH_IDLE_MS = 15_000;

/**
 * A reader's burst while the search field has the focus goes into the field;
 * without this the reader would then stay deaf until someone clicks. The
 * field's text stays.
 */
function useSearchIdle(onIdle: (() => void) | undefined) {
  const field = useRef<HTMLInputElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(onIdle);
  latest.current = onIdle;
  const stop = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const restart = () => {
    stop();
    timer.current = setTimeout(() => {
      timer.current = null;
      if (document.activeElement !== field.current) return;
      field.current?.blur();
      latest.current?.();
    }, SEARCH_IDLE_MS);
  };
  useEffect(() => stop, []);
  return { ref: field, onFocus: restart, onKeyDown: restart, onBlur: stop };
}

export function RosterToolbar(p: RosterToolbarProps) {
  const idle = useSearchIdle(p.onSearchIdle);
  return (
    <div className="flex items-center gap-3 px-6">
      <label className="relative flex-1">
        <SearchIcon className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-slate-400" />
        <input
          {...idle}
          type="text"
          value={p.search}
          onChange={(e) => p.onSearch(e.target.value)}
          placeholder="Cari peserta..."
          aria-label="Cari peserta"
          className="h-10 w-full rounded-lg border border-slate-200 bg-white pl-9 pr-3 text-sm outline-none focus:border-zo"
        />
      </label>
      <DropdownSelect items={CATEGORY_FILTERS} value={p.category} onChange={p.onCategory} placeholder="Semua Kategori" label="Kategori" />
      <DropdownSelect items={SORTS} value={p.sort} onChange={p.onSort} placeholder="Masuk Terbaru" label="Urutan" />
      <button
        type="button"
        title="Ambil data terbaru dari server"
        aria-label="Muat ulang data"
        disabled={p.refreshing}
        onClick={p.onRefresh}
        className="flex h-10 items-center gap-2 rounded-lg border border-slate-200 bg-white px-3 text-sm font-medium text-slate-700 hover:border-slate-300"
      >
        <RefreshIcon className={p.refreshing ? "animate-spin" : ""} />
        {p.refreshing ? "Memuat…" : "Muat Ulang"}
      </button>
      <button
        type="button"
        role="switch"
        aria-checked={p.autoRecord}
        title="Scan yang diizinkan langsung tercatat Masuk/Keluar tanpa menekan tombol."
        onClick={p.onToggleAutoRecord}
        className={`flex h-10 items-center gap-2 rounded-lg border px-3 text-sm font-semibold ${
          p.autoRecord ? "border-zo-line bg-zo-pale text-zo" : "border-slate-200 bg-white text-slate-500"
        }`}
      >
        <span className={`relative h-5 w-9 rounded-full transition-colors ${p.autoRecord ? "bg-zo" : "bg-slate-300"}`}>
          <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${p.autoRecord ? "left-4" : "left-0.5"}`} />
        </span>
        {`Auto ${p.autoRecord ? "ON" : "OFF"}`}
      </button>
    </div>
  );
}
