// The participant table's displayed rows: the category filter, the search,
// the sorts and the arrivals-only view, and the counts above the table, all
// over roster positions of the model's columns.

import { categoryCode } from "./rosterBase";
import { CHECKED_IN, CHECKED_OUT, NO_SCAN, PERMITTED, type RosterModel } from "./roster";

export const CATEGORY_FILTERS = [
  { label: "Semua Kategori", value: "" },
  { label: "WILAYAH", value: "wilayah" },
  { label: "CABANG", value: "cabang" },
  { label: "CABANG LUAR", value: "cabang_luar" },
  { label: "PUSAT", value: "pusat" },
  { label: "PLENO PUSAT", value: "pusat_pleno" },
] as const;

export type SortKey =
  | "checkin-desc"
  | "checkin-asc"
  | "checkout-desc"
  | "checkout-asc"
  | "name-asc"
  | "name-desc"
  | "activity"
  | "default";

export const SORTS: ReadonlyArray<{ label: string; value: SortKey }> = [
  { label: "Masuk Terbaru", value: "checkin-desc" },
  { label: "Masuk Terlama", value: "checkin-asc" },
  { label: "Keluar Terbaru", value: "checkout-desc" },
  { label: "Keluar Terlama", value: "checkout-asc" },
  { label: "Nama A → Z", value: "name-asc" },
  { label: "Nama Z → A", value: "name-desc" },
  { label: "Status Aktivitas", value: "activity" },
  { label: "Urutan Roster", value: "default" },
];

export const ARRIVALS_LIMIT = 30;

export interface ViewOptions {
  search: string;
  category: string;
  sort: SortKey;
  arrivalsOnly: boolean;
}

/** Roster positions of the displayed rows, in display order. */
export function displayedPositions(model: RosterModel, opts: ViewOptions): Int32Array {
  const { base } = model;
  const n = base.size;
  const query = opts.search.toLowerCase();
  let found: Uint8Array | null = null;
  if (query) {
    found = new Uint8Array(n);
    base.namesLower.markContaining(query, found);
    base.originsLower.markContaining(query, found);
  }
  // Listed rows have a known category; a filter by any other matches none.
  const category = opts.category ? categoryCode(opts.category) : 0;
  const pass = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    if (!base.listed[i]) continue;
    if (opts.category && base.categoryCode[i] !== category) continue;
    if (found && !found[i]) continue;
    pass[i] = 1;
  }

  const { scans } = model;
  if (opts.arrivalsOnly) {
    const arrived: number[] = [];
    for (let i = 0; i < n; i++)
      if (pass[i] && scans.outcome(i) === PERMITTED && !Number.isNaN(scans.createdMs(i))) arrived.push(i);
    arrived.sort((a, b) => scans.createdMs(b) - scans.createdMs(a) || a - b);
    return Int32Array.from(arrived.slice(0, ARRIVALS_LIMIT));
  }

  const out: number[] = [];
  const { byName, nameRank, namedCount } = base;
  const byNameWhere = (keep: (i: number) => boolean) => {
    for (let k = 0; k < byName.length; k++) {
      const i = byName[k];
      if (pass[i] && keep(i)) out.push(i);
    }
  };
  switch (opts.sort) {
    case "default":
      for (let i = 0; i < n; i++) if (pass[i]) out.push(i);
      break;
    case "name-asc":
      byNameWhere(() => true);
      break;
    case "name-desc": {
      // Groups of equal names from the last to the first, each in roster
      // order; nameless rows stay last.
      let hi = namedCount - 1;
      while (hi >= 0) {
        let lo = hi;
        while (lo > 0 && nameRank[byName[lo - 1]] === nameRank[byName[hi]]) lo--;
        for (let k = lo; k <= hi; k++) if (pass[byName[k]]) out.push(byName[k]);
        hi = lo - 1;
      }
      for (let k = namedCount; k < byName.length; k++) if (pass[byName[k]]) out.push(byName[k]);
      break;
    }
    case "activity":
      byNameWhere((i) => scans.activity(i) === CHECKED_IN);
      byNameWhere((i) => scans.activity(i) === CHECKED_OUT);
      byNameWhere((i) => scans.activity(i) === NO_SCAN);
      break;
    default: {
      const time = opts.sort.startsWith("checkin") ? (i: number) => scans.checkinMs(i) : (i: number) => scans.checkoutMs(i);
      const dir = opts.sort.endsWith("desc") ? -1 : 1;
      const timed: number[] = [];
      for (let i = 0; i < n; i++) if (pass[i] && !Number.isNaN(time(i))) timed.push(i);
      timed.sort((a, b) => dir * (time(a) - time(b)) || nameRank[a] - nameRank[b] || a - b);
      for (const i of timed) out.push(i);
      byNameWhere((i) => Number.isNaN(time(i)));
    }
  }
  return Int32Array.from(out);
}

export interface RosterCounts {
  total: number;
  checkin: number;
  checkout: number;
  none: number;
}

/** Counts over every listed row, whatever the search, filter and view. */
export function rosterCounts(model: RosterModel): RosterCounts {
  const c = { total: 0, checkin: 0, checkout: 0, none: 0 };
  for (let i = 0; i < model.base.size; i++) {
    if (!model.base.listed[i]) continue;
    c.total++;
    const a = model.scans.activity(i);
    if (a === CHECKED_IN) c.checkin++;
    else if (a === CHECKED_OUT) c.checkout++;
    else c.none++;
  }
  return c;
}
