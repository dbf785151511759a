// What the participant table keeps of the gate roster itself: its texts,
// lower-case search texts, categories and the name order under the
// Indonesian collation, computed once per distinct roster.
//
// Held in columns, not in an object per participant (texts packed into one
// string each, flags and ranks in typed arrays), so the page's heap holds a
// few dozen objects for a roster of 100,000 participants and its garbage
// collections stay short. The name order is kept as ranks, so the sorts never
// call the collator.

import type { RosterEntry } from "../ipc/types";
import { PackedTexts, sameElements, type PackedTextsParts } from "./packedTexts";

export const KNOWN_CATEGORIES: ReadonlySet<string> = new Set([
  "wilayah",
  "cabang",
  "cabang_luar",
  "pusat",
  "pusat_pleno",
]);

const KNOWN_CATEGORY_LIST = [...KNOWN_CATEGORIES];

/** 1 and up for a known category, 0 for any other text. */
export const categoryCode = (category: string) => KNOWN_CATEGORY_LIST.indexOf(category) + 1;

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

/** The two hold the same entries (a roster fetched again unchanged). */
export function sameRoster(a: RosterBase, b: RosterBase): boolean {
  return (
    a === b ||
    (a.ids.equals(b.ids) &&
      a.names.equals(b.names) &&
      a.categories.equals(b.categories) &&
      a.positions.equals(b.positions) &&
      a.origins.equals(b.origins) &&
      sameElements(a.cardBound, b.cardBound))
  );
}

const TEXT_COLUMNS = ["ids", "names", "origins", "categories", "positions", "namesLower", "originsLower"] as const;
const NUMBER_COLUMNS = ["cardBound", "categoryCode", "listed", "nameRank", "byName"] as const;

/** A RosterBase as plain parts that can be posted between threads. */
export type RosterBaseParts = { size: number; namedCount: number } & {
  [K in (typeof TEXT_COLUMNS)[number]]: PackedTextsParts;
} & { [K in (typeof NUMBER_COLUMNS)[number]]: RosterBase[K] };

/**
 * The base as parts, and the buffers to transfer with them (the base's
 * arrays then belong to the receiver). The ids' lookup table is built here,
 * so the receiver's first lookup is immediate.
 */
export function rosterBaseToParts(base: RosterBase): { parts: RosterBaseParts; transfer: ArrayBuffer[] } {
  const parts = { size: base.size, namedCount: base.namedCount } as RosterBaseParts;
  const transfer: ArrayBuffer[] = [];
  for (const key of TEXT_COLUMNS) {
    const column = base[key].toParts(key === "ids");
    parts[key] = column;
    transfer.push(column.codes.buffer as ArrayBuffer, column.ends.buffer as ArrayBuffer);
    if (column.table) transfer.push(column.table.buffer as ArrayBuffer);
  }
  for (const key of NUMBER_COLUMNS) {
    (parts as Record<string, unknown>)[key] = base[key];
    transfer.push(base[key].buffer as ArrayBuffer);
  }
  return { parts, transfer };
}

export function rosterBaseFromParts(parts: RosterBaseParts): RosterBase {
  const base = { ...parts } as unknown as RosterBase;
  for (const key of TEXT_COLUMNS) base[key] = PackedTexts.fromParts(parts[key]);
  return base;
}
