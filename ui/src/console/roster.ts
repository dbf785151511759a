// The participant table's model: the gate roster (rosterBase) merged with the
// per-participant attendance summary.
//
// The latest scan of each row is kept in typed columns by roster position;
// an object is kept only for a row that shows a text of its scan, and a row
// object is made only for a row drawn. A reload updates only the columns of
// the rows whose summary changed and keeps the previous model when nothing
// did. Names and origins are taken from the roster entries (the roster always
// names its participants; a summary's name only fills an empty one).

import type { AttendanceSummaryRow } from "../ipc/types";
import { buildRosterBase, sameRoster, type RosterBase } from "./rosterBase";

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
