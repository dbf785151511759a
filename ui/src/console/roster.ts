// The participant table's model: the gate roster merged with the
// per-participant attendance summary, and the displayed order (filters,
// search, sorts, arrivals-only view).
//
// Built for rosters of 100,000 participants: everything that depends only on
// the roster (its texts, lower-case search texts, the name order under the
// Indonesian collation) is computed once per distinct roster and kept in
// columns, not in an object per participant, so the page's heap holds a few
// dozen objects for the roster whatever its size and its garbage collections
// stay short; a row object is made only for a row drawn. A reload updates
// only the columns of the rows whose summary changed and keeps the previous
// model when nothing did; the displayed order works on roster positions with
// precomputed name ranks, never calling the collator.
// Names and origins are taken from the roster entries (the roster always
// names its participants; a summary's name only fills an empty one).

import type { AttendanceSummaryRow, RosterEntry } from "../ipc/types";
import { PackedTexts } from "./packedTexts";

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
  /** The card's reference of a row without a name (it names the row). */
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

const KNOWN_CATEGORY_LIST = [...KNOWN_CATEGORIES];

/** 1 and up for a known category, 0 for any other text. */
const categoryCode = (category: string) => KNOWN_CATEGORY_LIST.indexOf(category) + 1;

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

/** Milliseconds since the epoch as an ISO 8601 UTC text; none for NaN. */
function isoFromMs(ms: number): string | null {
  return Number.isNaN(ms) ? null : new Date(ms).toISOString();
}

/**
 * What depends on the roster alone; rebuilt only when the roster changes.
 * Held in columns (a few objects whatever the roster's size): the page's
 * garbage collections stay short with 100,000 participants in memory.
 */
export interface RosterBase {
  size: number;
  ids: PackedTexts;
  names: PackedTexts;
  origins: PackedTexts;
  categories: PackedTexts;
  positions: PackedTexts;
  /** Lower-case names and origins, for the search. */
  namesLower: PackedTexts;
  originsLower: PackedTexts;
  cardBound: Uint8Array;
  /** categoryCode() of the category; 0 for none or an unknown one. */
  categoryCode: Uint8Array;
  /** The row has a participant id and a known category. */
  listed: Uint8Array;
  /** Rank of the name under the collation; equal names share a rank; nameless rows rank last. */
  nameRank: Int32Array;
  /** Positions by (rank, position): the name-asc order of the whole roster. */
  byName: Int32Array;
  namedCount: number;
}

export function buildRosterBase(entries: readonly RosterEntry[]): RosterBase {
  const n = entries.length;
  const column = (value: (e: RosterEntry) => string | null | undefined) => {
    const values = new Array<string>(n);
    for (let i = 0; i < n; i++) values[i] = value(entries[i]) ?? "";
    return values;
  };
  const names = column((e) => e.name);
  const origins = column((e) => e.origin);
  const categories = column((e) => e.category);
  const cardBound = new Uint8Array(n);
  const codes = new Uint8Array(n);
  const listed = new Uint8Array(n);
  const named: number[] = [];
  const nameless: number[] = [];
  for (let i = 0; i < n; i++) {
    const e = entries[i];
    cardBound[i] = e.card_bound ? 1 : 0;
    codes[i] = categoryCode(categories[i]);
    listed[i] = e.peserta_id && codes[i] ? 1 : 0;
    (names[i] ? named : nameless).push(i);
  }
  const compare = makeNameComparer(names);
  named.sort((a, b) => compare(a, b) || a - b);
  const nameRank = new Int32Array(n);
  let rank = 0;
  for (let k = 0; k < named.length; k++) {
    if (k > 0 && compare(named[k - 1], named[k]) !== 0) rank++;
    nameRank[named[k]] = rank;
  }
  for (const i of nameless) nameRank[i] = rank + 1;
  const byName = Int32Array.from([...named, ...nameless]);
  return {
    size: n,
    ids: PackedTexts.from(column((e) => e.peserta_id)),
    names: PackedTexts.from(names),
    origins: PackedTexts.from(origins),
    categories: PackedTexts.from(categories),
    positions: PackedTexts.from(column((e) => e.position)),
    namesLower: PackedTexts.from(names.map((t) => t.toLowerCase())),
    originsLower: PackedTexts.from(origins.map((t) => t.toLowerCase())),
    cardBound,
    categoryCode: codes,
    listed,
    nameRank,
    byName,
    namedCount: named.length,
  };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameRoster(a: RosterBase, b: RosterBase): boolean {
  return (
    a === b ||
    (a.ids.equals(b.ids) &&
      a.names.equals(b.names) &&
      a.categories.equals(b.categories) &&
      a.positions.equals(b.positions) &&
      a.origins.equals(b.origins) &&
      sameBytes(a.cardBound, b.cardBound))
  );
}

/** `RosterModel.outcome` and `RosterModel.activity` values. */
export const NO_SCAN = 0;
export const PERMITTED = 1;
export const REFUSED = 2;
export const CHECKED_IN = 1;
export const CHECKED_OUT = 2;

/**
 * What a row shows of its latest scan beyond the columns: kept only for a
 * row that shows a text (a refused scan, a participant the roster does not
 * name), so a summary of 100,000 scans leaves no object per scan behind.
 */
export interface ScanTexts {
  /** The summary's name of a participant the roster does not name. */
  name: string | null;
  /** Why the scan was refused. */
  denialMessage: string | null;
  /** The card's reference, for a row without a name. */
  credentialRef: string | null;
}

/** Per-position columns of the latest scans. */
interface ScanColumns {
  /** NO_SCAN, PERMITTED or REFUSED. */
  outcome: Uint8Array;
  /** NO_SCAN, CHECKED_IN or CHECKED_OUT. */
  activity: Uint8Array;
  /** 1 for a scan made in simulation. */
  simulated: Uint8Array;
  /** lastTimestamp, checkinAt and checkoutAt as milliseconds; NaN when absent. */
  createdMs: Float64Array;
  checkinMs: Float64Array;
  checkoutMs: Float64Array;
  /**
   * ScanTexts by position, only where there is one. A row that a reload
   * brings unchanged keeps the previous object, so a row in view is drawn
   * again only when its data changed.
   */
  texts: Map<number, ScanTexts>;
}

export interface RosterModel extends ScanColumns {
  base: RosterBase;
}

/** Valid times only: a time a date cannot hold counts as absent. */
const msOf = (seconds: number | null | undefined) => {
  if (typeof seconds !== "number") return NaN;
  const ms = seconds * 1000;
  return Math.abs(ms) <= 8.64e15 ? ms : NaN;
};

const outcomeOf = (s: AttendanceSummaryRow | undefined) => (!s ? NO_SCAN : s.outcome === "permit" ? PERMITTED : REFUSED);
const activityOf = (s: AttendanceSummaryRow | undefined) =>
  s?.action === "check_in" ? CHECKED_IN : s?.action === "check_out" ? CHECKED_OUT : NO_SCAN;

function textsOf(base: RosterBase, pos: number, s: AttendanceSummaryRow | undefined): ScanTexts | undefined {
  if (!s) return undefined;
  const unnamed = base.names.at(pos) === "";
  const denialMessage = s.denialMessage ?? null;
  if (!unnamed && denialMessage === null) return undefined;
  return {
    name: unnamed ? s.name ?? null : null,
    denialMessage,
    credentialRef: unnamed ? s.credentialRef ?? null : null,
  };
}

function sameTexts(a: ScanTexts | undefined, b: ScanTexts | undefined): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.name === b.name && a.denialMessage === b.denialMessage && a.credentialRef === b.credentialRef;
}

function emptyColumns(n: number): ScanColumns {
  return {
    outcome: new Uint8Array(n),
    activity: new Uint8Array(n),
    simulated: new Uint8Array(n),
    createdMs: new Float64Array(n).fill(NaN),
    checkinMs: new Float64Array(n).fill(NaN),
    checkoutMs: new Float64Array(n).fill(NaN),
    texts: new Map(),
  };
}

function copiedColumns(c: ScanColumns): ScanColumns {
  return {
    outcome: c.outcome.slice(),
    activity: c.activity.slice(),
    simulated: c.simulated.slice(),
    createdMs: c.createdMs.slice(),
    checkinMs: c.checkinMs.slice(),
    checkoutMs: c.checkoutMs.slice(),
    texts: new Map(c.texts),
  };
}

/** The columns at `i` already hold scan `s` (none for undefined) and its texts. */
function holds(c: ScanColumns, i: number, s: AttendanceSummaryRow | undefined, texts: ScanTexts | undefined): boolean {
  return (
    c.outcome[i] === outcomeOf(s) &&
    c.activity[i] === activityOf(s) &&
    c.simulated[i] === (s?.simulated === true ? 1 : 0) &&
    Object.is(c.createdMs[i], msOf(s?.lastTimestamp)) &&
    Object.is(c.checkinMs[i], msOf(s?.checkinAt)) &&
    Object.is(c.checkoutMs[i], msOf(s?.checkoutAt)) &&
    sameTexts(c.texts.get(i), texts)
  );
}

function setColumns(c: ScanColumns, i: number, s: AttendanceSummaryRow | undefined, texts: ScanTexts | undefined) {
  c.outcome[i] = outcomeOf(s);
  c.activity[i] = activityOf(s);
  c.simulated[i] = s?.simulated === true ? 1 : 0;
  c.createdMs[i] = msOf(s?.lastTimestamp);
  c.checkinMs[i] = msOf(s?.checkinAt);
  c.checkoutMs[i] = msOf(s?.checkoutAt);
  if (texts) c.texts.set(i, texts);
  else c.texts.delete(i);
}

/**
 * Merges a roster and a summary into the table model. Summary rows at or
 * before `cutoff` (Unix seconds) and rows of participants not on the roster
 * are left out. Keeps the previous roster when `roster` holds the same
 * entries; returns `prev` itself when no row changed.
 */
export function mergeRoster(
  prev: RosterModel | null,
  roster: RosterBase,
  summary: AttendanceSummaryRow[],
  cutoff: number | null,
): RosterModel {
  const base = prev && sameRoster(prev.base, roster) ? prev.base : roster;
  const n = base.size;
  const latest = new Array<AttendanceSummaryRow | undefined>(n);
  for (const s of summary) {
    if (cutoff != null && s.lastTimestamp <= cutoff) continue;
    const pos = base.ids.indexOf(s.pesertaId);
    if (pos >= 0) latest[pos] = s;
  }
  const reuse = prev !== null && prev.base === base;
  let columns: ScanColumns | null = reuse ? null : emptyColumns(n);
  for (let i = 0; i < n; i++) {
    const s = latest[i];
    const texts = textsOf(base, i, s);
    if (reuse) {
      if (holds(prev, i, s, texts)) continue;
      columns ??= copiedColumns(prev);
    }
    setColumns(columns!, i, s, texts);
  }
  if (!columns) {
    // Same roster, no row changed: keep the previous model and its identity.
    return prev!;
  }
  return { base, ...columns };
}

/**
 * The model with one participant's row replaced by what `rows` (a summary
 * fetched for that participant) say of it: no scan when they hold none. A
 * participant not on the roster changes nothing; returns `prev` itself when
 * the row is unchanged.
 */
export function patchRoster(prev: RosterModel, pesertaId: string, rows: AttendanceSummaryRow[], cutoff: number | null): RosterModel {
  const pos = prev.base.ids.indexOf(pesertaId);
  if (pos < 0) return prev;
  let s: AttendanceSummaryRow | undefined;
  for (const row of rows) if (row.pesertaId === pesertaId && (cutoff == null || row.lastTimestamp > cutoff)) s = row;
  const texts = textsOf(prev.base, pos, s);
  if (holds(prev, pos, s, texts)) return prev;
  const columns = copiedColumns(prev);
  setColumns(columns, pos, s, texts);
  return { base: prev.base, ...columns };
}

export const EMPTY_MODEL: RosterModel = mergeRoster(null, buildRosterBase([]), [], null);

/** What a row shows of its latest scan: plain values, so a drawn row can be compared by them. */
export interface RowScan {
  outcome: number;
  activity: number;
  simulated: boolean;
  createdMs: number;
  checkinMs: number;
  checkoutMs: number;
  texts: ScanTexts | undefined;
}

export function scanAt(model: RosterModel, pos: number): RowScan {
  return {
    outcome: model.outcome[pos],
    activity: model.activity[pos],
    simulated: model.simulated[pos] === 1,
    createdMs: model.createdMs[pos],
    checkinMs: model.checkinMs[pos],
    checkoutMs: model.checkoutMs[pos],
    texts: model.texts.get(pos),
  };
}

/** The row at roster position `pos` with its latest scan. */
export function rosterRow(base: RosterBase, pos: number, scan: RowScan): RosterRow {
  const pesertaId = base.ids.at(pos);
  return {
    id: `roster-${pesertaId}`,
    pesertaId,
    name: base.names.at(pos) || scan.texts?.name || "",
    origin: base.origins.at(pos) || null,
    category: base.categories.at(pos) || null,
    position: base.positions.at(pos) || null,
    granted: scan.outcome === NO_SCAN ? null : scan.outcome === PERMITTED,
    aktivitas: scan.activity === CHECKED_IN ? "checkin" : scan.activity === CHECKED_OUT ? "checkout" : null,
    alasan: scan.texts?.denialMessage ?? null,
    createdAt: isoFromMs(scan.createdMs),
    checkinAt: isoFromMs(scan.checkinMs),
    checkoutAt: isoFromMs(scan.checkoutMs),
    cardBound: base.cardBound[pos] === 1,
    credentialRef: scan.texts?.credentialRef ?? null,
    simulated: scan.simulated,
  };
}

/** The model's row at roster position `pos`. */
export const rowAt = (model: RosterModel, pos: number): RosterRow => rosterRow(model.base, pos, scanAt(model, pos));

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

  if (opts.arrivalsOnly) {
    const arrived: number[] = [];
    for (let i = 0; i < n; i++)
      if (pass[i] && model.outcome[i] === PERMITTED && !Number.isNaN(model.createdMs[i])) arrived.push(i);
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
      byNameWhere((i) => model.activity[i] === CHECKED_IN);
      byNameWhere((i) => model.activity[i] === CHECKED_OUT);
      byNameWhere((i) => model.activity[i] === NO_SCAN);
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
  for (let i = 0; i < model.base.size; i++) {
    if (!model.base.listed[i]) continue;
    c.total++;
    const a = model.activity[i];
    if (a === CHECKED_IN) c.checkin++;
    else if (a === CHECKED_OUT) c.checkout++;
    else c.none++;
  }
  return c;
}
