// The participant table's model: the gate roster (rosterBase) merged with the
// per-participant attendance summary.
//
// The latest scan of each row is kept in typed columns by roster position
// (scanColumns.ts); an object is kept only for a row that shows a text of its
// scan, and a row object is made only for a row drawn. A reload or a scan
// writes only the rows whose summary changed, into copies of their chunks of
// the columns, and keeps the previous model when nothing did. Names and origins are taken from the roster entries (the roster always
// names its participants; a summary's name only fills an empty one).

import type { AttendanceSummaryRow } from "../ipc/types";
import { buildRosterBase, sameRoster, type RosterBase } from "./rosterBase";
import {
  CHECKED_IN,
  CHECKED_OUT,
  NO_ROW_SCAN,
  NO_SCAN,
  PERMITTED,
  REFUSED,
  ScanColumns,
  type RowScan,
  type ScanTexts,
} from "./scanColumns";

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

/** Milliseconds since the epoch as an ISO 8601 UTC text; none for NaN. */
function isoFromMs(ms: number): string | null {
  return Number.isNaN(ms) ? null : new Date(ms).toISOString();
}

export { CHECKED_IN, CHECKED_OUT, NO_SCAN, PERMITTED, REFUSED, type RowScan, type ScanTexts } from "./scanColumns";

export interface RosterModel {
  base: RosterBase;
  /** The latest scan of each roster position. */
  scans: ScanColumns;
}

/** Valid times only: a time a date cannot hold counts as absent. */
const msOf = (seconds: number | null | undefined) => {
  if (typeof seconds !== "number") return NaN;
  const ms = seconds * 1000;
  return Math.abs(ms) <= 8.64e15 ? ms : NaN;
};

function textsOf(base: RosterBase, pos: number, s: AttendanceSummaryRow): ScanTexts | undefined {
  const unnamed = base.names.isEmpty(pos);
  const denialMessage = s.denialMessage ?? null;
  if (!unnamed && denialMessage === null) return undefined;
  return {
    name: unnamed ? s.name ?? null : null,
    denialMessage,
    credentialRef: unnamed ? s.credentialRef ?? null : null,
  };
}

/** What the row at `pos` shows of summary row `s` (no scan for none). */
function rowScanOf(base: RosterBase, pos: number, s: AttendanceSummaryRow | undefined): RowScan {
  if (!s) return NO_ROW_SCAN;
  return {
    outcome: s.outcome === "permit" ? PERMITTED : REFUSED,
    activity: s.action === "check_in" ? CHECKED_IN : s.action === "check_out" ? CHECKED_OUT : NO_SCAN,
    simulated: s.simulated === true,
    createdMs: msOf(s.lastTimestamp),
    checkinMs: msOf(s.checkinAt),
    checkoutMs: msOf(s.checkoutAt),
    texts: textsOf(base, pos, s),
  };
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
  // The same roster: only the rows that changed are written, into copies of
  // their chunks. Another roster: every row is written.
  const reuse = prev !== null && prev.base === base;
  const edit = reuse ? prev.scans.edit() : ScanColumns.build(n);
  for (let i = 0; i < n; i++) {
    const s = latest[i];
    if (!reuse && !s) continue;
    const scan = rowScanOf(base, i, s);
    if (reuse && prev.scans.holds(i, scan)) continue;
    edit.set(i, scan);
  }
  const scans = edit.done();
  // Same roster, no row changed: keep the previous model and its identity.
  if (!scans) return prev!;
  return { base, scans };
}

/**
 * The model with one participant's row replaced by what `rows` (a summary
 * fetched for that participant) say of it: no scan when they hold none. A
 * participant not on the roster changes nothing; returns `prev` itself when
 * the row is unchanged. Costs one chunk of the columns, whatever the
 * roster's size.
 */
export function patchRoster(prev: RosterModel, pesertaId: string, rows: AttendanceSummaryRow[], cutoff: number | null): RosterModel {
  const pos = prev.base.ids.indexOf(pesertaId);
  if (pos < 0) return prev;
  let s: AttendanceSummaryRow | undefined;
  for (const row of rows) if (row.pesertaId === pesertaId && (cutoff == null || row.lastTimestamp > cutoff)) s = row;
  const scan = rowScanOf(prev.base, pos, s);
  if (prev.scans.holds(pos, scan)) return prev;
  const edit = prev.scans.edit();
  edit.set(pos, scan);
  return { base: prev.base, scans: edit.done()! };
}

export const EMPTY_MODEL: RosterModel = mergeRoster(null, buildRosterBase([]), [], null);

export const scanAt = (model: RosterModel, pos: number): RowScan => model.scans.at(pos);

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
