// The participant table's model: the gate roster merged with the
// per-participant attendance summary, and the displayed order (filters,
// search, sorts, arrivals-only view).
//
// Built for rosters of 100,000 participants: everything that depends only on
// the roster (rows without activity, lower-case search texts, the name
// order under the Indonesian collation) is computed once per distinct
// roster; a reload re-creates only the rows whose summary changed and keeps
// the previous model when nothing did; the displayed order works on roster
// positions with precomputed name ranks, never calling the collator.
// Names and origins are taken from the roster entries (the roster always
// names its participants; a summary's name only fills an empty one).

import type { AttendanceSummaryRow, RosterEntry } from "../ipc/types";

export interface RosterRow {
  id: string;
  pesertaId: string;
  name: string;
  origin: string | null;
  category: string | null;
  position: string | null;
  granted: boolean | null;
  aktivitas: "checkin" | "checkout" | null;
  alasan: string | null;
  createdAt: string | null;
  checkinAt: string | null;
  checkoutAt: string | null;
  cardBound: boolean;
  credentialRef: string | null;
  simulated: boolean;
}

export const KNOWN_CATEGORIES: ReadonlySet<string> = new Set([
  "wilayah",
  "cabang",
  "cabang_luar",
  "pusat",
  "pusat_pleno",
]);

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

const collator = new Intl.Collator("id", { sensitivity: "base" });

// Names of ASCII letters, digits and blanks compare under the collation at
// base strength exactly as their lower-case texts compare code unit by code
// unit (blank < digits < letters, case ignored); only other names need the
// collator, which is several times slower on large rosters.
const PLAIN_NAME = /^[A-Za-z0-9 ]*$/;

/** Name comparison of the roster sorts: Indonesian collation, base strength. */
export function makeNameComparer(names: readonly string[]): (a: number, b: number) => number {
  const plain = names.map((name) => (PLAIN_NAME.test(name) ? name.toLowerCase() : null));
  return (a, b) => {
    const x = plain[a];
    const y = plain[b];
    if (x !== null && y !== null) return x < y ? -1 : x > y ? 1 : 0;
    return collator.compare(names[a], names[b]);
  };
}

/** Unix seconds as an ISO 8601 UTC text; none for anything that is no valid time. */
export function isoFromSeconds(seconds: number | null | undefined): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
  const d = new Date(seconds * 1000);
  return Number.isFinite(d.getTime()) ? d.toISOString() : null;
}

export function rowFromRosterEntry(e: RosterEntry): RosterRow {
  return {
    id: `roster-${e.peserta_id}`,
    pesertaId: e.peserta_id,
    name: e.name,
    origin: e.origin,
    category: e.category,
    position: e.position,
    granted: null,
    aktivitas: null,
    alasan: null,
    createdAt: null,
    checkinAt: null,
    checkoutAt: null,
    cardBound: e.card_bound,
    credentialRef: null,
    simulated: false,
  };
}

/** The row with the participant's latest scan at this gate merged in. */
export function mergeSummaryRow(row: RosterRow, s: AttendanceSummaryRow): RosterRow {
  return {
    ...row,
    name: row.name || s.name || "",
    granted: s.outcome === "permit",
    aktivitas: s.action === "check_in" ? "checkin" : s.action === "check_out" ? "checkout" : null,
    alasan: s.denialMessage ?? null,
    createdAt: isoFromSeconds(s.lastTimestamp),
    checkinAt: isoFromSeconds(s.checkinAt),
    checkoutAt: isoFromSeconds(s.checkoutAt),
    credentialRef: s.credentialRef ?? null,
    simulated: s.simulated === true,
  };
}

/** What depends on the roster alone; rebuilt only when the roster changes. */
export interface RosterBase {
  entries: RosterEntry[];
  rows: RosterRow[];
  positionOf: Map<string, number>;
  nameLower: string[];
  originLower: string[];
  /** The row has a participant id and a known category. */
  listed: Uint8Array;
  /** Rank of the name under the collation; equal names share a rank; nameless rows rank last. */
  nameRank: Int32Array;
  /** Positions by (rank, position): the name-asc order of the whole roster. */
  byName: Int32Array;
  namedCount: number;
}

export function buildRosterBase(entries: RosterEntry[]): RosterBase {
  const n = entries.length;
  const rows = new Array<RosterRow>(n);
  const positionOf = new Map<string, number>();
  const nameLower = new Array<string>(n);
  const originLower = new Array<string>(n);
  const listed = new Uint8Array(n);
  const named: number[] = [];
  const nameless: number[] = [];
  for (let i = 0; i < n; i++) {
    const e = entries[i];
    rows[i] = rowFromRosterEntry(e);
    if (!positionOf.has(e.peserta_id)) positionOf.set(e.peserta_id, i);
    nameLower[i] = (e.name ?? "").toLowerCase();
    originLower[i] = (e.origin ?? "").toLowerCase();
    listed[i] = e.peserta_id && e.category && KNOWN_CATEGORIES.has(e.category) ? 1 : 0;
    (e.name ? named : nameless).push(i);
  }
  const compare = makeNameComparer(entries.map((e) => e.name ?? ""));
  named.sort((a, b) => compare(a, b) || a - b);
  const nameRank = new Int32Array(n);
  let rank = 0;
  for (let k = 0; k < named.length; k++) {
    if (k > 0 && compare(named[k - 1], named[k]) !== 0) rank++;
    nameRank[named[k]] = rank;
  }
  for (const i of nameless) nameRank[i] = rank + 1;
  const byName = Int32Array.from([...named, ...nameless]);
  return { entries, rows, positionOf, nameLower, originLower, listed, nameRank, byName, namedCount: named.length };
}

function sameRoster(base: RosterBase, entries: RosterEntry[]): boolean {
  const old = base.entries;
  if (old === entries) return true;
  if (old.length !== entries.length) return false;
  for (let i = 0; i < old.length; i++) {
    const a = old[i];
    const b = entries[i];
    if (
      a.peserta_id !== b.peserta_id ||
      a.name !== b.name ||
      a.category !== b.category ||
      a.position !== b.position ||
      a.origin !== b.origin ||
      a.card_bound !== b.card_bound
    )
      return false;
  }
  return true;
}

function sameSummary(a: AttendanceSummaryRow | undefined, b: AttendanceSummaryRow | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return (
    a.outcome === b.outcome &&
    a.action === b.action &&
    a.name === b.name &&
    a.denialMessage === b.denialMessage &&
    a.simulated === b.simulated &&
    a.credentialRef === b.credentialRef &&
    a.lastTimestamp === b.lastTimestamp &&
    a.checkinAt === b.checkinAt &&
    a.checkoutAt === b.checkoutAt
  );
}

export interface RosterModel {
  base: RosterBase;
  /** One row per roster entry, in roster order. */
  rows: RosterRow[];
  /** The summary row merged into each position, if any. */
  applied: Array<AttendanceSummaryRow | undefined>;
  /** createdAt, checkinAt and checkoutAt as milliseconds; NaN when absent. */
  createdMs: Float64Array;
  checkinMs: Float64Array;
  checkoutMs: Float64Array;
}

const msOf = (seconds: number | null | undefined) =>
  typeof seconds === "number" && Number.isFinite(seconds) ? seconds * 1000 : NaN;

/**
 * Merges a roster and a summary into the table model. Summary rows at or
 * before `cutoff` (Unix seconds) and rows of participants not on the roster
 * are left out. Returns `prev` itself when no row changed.
 */
export function mergeRoster(
  prev: RosterModel | null,
  entries: RosterEntry[],
  summary: AttendanceSummaryRow[],
  cutoff: number | null,
): RosterModel {
  const base = prev && sameRoster(prev.base, entries) ? prev.base : buildRosterBase(entries);
  const n = base.rows.length;
  const applied = new Array<AttendanceSummaryRow | undefined>(n);
  for (const s of summary) {
    if (cutoff != null && s.lastTimestamp <= cutoff) continue;
    const pos = base.positionOf.get(s.pesertaId);
    if (pos !== undefined) applied[pos] = s;
  }
  const reuse = prev !== null && prev.base === base;
  let rows: RosterRow[] | null = reuse ? null : new Array<RosterRow>(n);
  let createdMs = reuse ? prev.createdMs : new Float64Array(n).fill(NaN);
  let checkinMs = reuse ? prev.checkinMs : new Float64Array(n).fill(NaN);
  let checkoutMs = reuse ? prev.checkoutMs : new Float64Array(n).fill(NaN);
  for (let i = 0; i < n; i++) {
    const s = applied[i];
    if (reuse) {
      if (sameSummary(prev.applied[i], s)) continue;
      if (!rows) {
        rows = prev.rows.slice();
        createdMs = createdMs.slice();
        checkinMs = checkinMs.slice();
        checkoutMs = checkoutMs.slice();
      }
    }
    rows![i] = s ? mergeSummaryRow(base.rows[i], s) : base.rows[i];
    createdMs[i] = msOf(s?.lastTimestamp);
    checkinMs[i] = msOf(s?.checkinAt);
    checkoutMs[i] = msOf(s?.checkoutAt);
  }
  if (!rows) {
    // Same roster, no row changed: keep the previous model and its identity.
    return prev!;
  }
  return { base, rows, applied, createdMs, checkinMs, checkoutMs };
}

export const EMPTY_MODEL: RosterModel = mergeRoster(null, [], [], null);

export interface ViewOptions {
  search: string;
  category: string;
  sort: SortKey;
  arrivalsOnly: boolean;
}

/** Roster positions of the displayed rows, in display order. */
export function displayedPositions(model: RosterModel, opts: ViewOptions): Int32Array {
  const { base, rows } = model;
  const n = rows.length;
  const query = opts.search.toLowerCase();
  const pass = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    if (!base.listed[i]) continue;
    if (opts.category && rows[i].category !== opts.category) continue;
    if (query && !base.nameLower[i].includes(query) && !base.originLower[i].includes(query)) continue;
    pass[i] = 1;
  }

  if (opts.arrivalsOnly) {
    const arrived: number[] = [];
    for (let i = 0; i < n; i++)
      if (pass[i] && rows[i].granted === true && !Number.isNaN(model.createdMs[i])) arrived.push(i);
    arrived.sort((a, b) => model.createdMs[b] - model.createdMs[a] || a - b);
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
      byNameWhere((i) => rows[i].aktivitas === "checkin");
      byNameWhere((i) => rows[i].aktivitas === "checkout");
      byNameWhere((i) => rows[i].aktivitas === null);
      break;
    default: {
      const times = opts.sort.startsWith("checkin") ? model.checkinMs : model.checkoutMs;
      const dir = opts.sort.endsWith("desc") ? -1 : 1;
      const timed: number[] = [];
      for (let i = 0; i < n; i++) if (pass[i] && !Number.isNaN(times[i])) timed.push(i);
      timed.sort((a, b) => dir * (times[a] - times[b]) || nameRank[a] - nameRank[b] || a - b);
      for (const i of timed) out.push(i);
      byNameWhere((i) => Number.isNaN(times[i]));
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
  for (let i = 0; i < model.rows.length; i++) {
    if (!model.base.listed[i]) continue;
    c.total++;
    const a = model.rows[i].aktivitas;
    if (a === "checkin") c.checkin++;
    else if (a === "checkout") c.checkout++;
    else c.none++;
  }
  return c;
}
