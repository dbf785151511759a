// Finding the station's gate among the gates of a snapshot: the loose filter
// of the list, the strict match that may select a gate by itself, and the
// mirror list typed one URL per line.

import type { GateInfo } from "../ipc/types";

const lower = (v: string | null | undefined): string | null => (v == null ? null : v.toLowerCase());

/**
 * True when the trimmed, lower-cased query equals the gate's code or id, or
 * is contained in its name. An empty query matches nothing; an absent field
 * never matches.
 */
export function isStrictGateMatch(gate: GateInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return false;
  return lower(gate.code) === q || lower(gate.id) === q || (lower(gate.name)?.includes(q) ?? false);
}

/**
 * The gates whose code, id, name or location contains the trimmed,
 * lower-cased query, in their order; an empty query lets every gate pass.
 */
export function filterGatesByQuery(gates: GateInfo[], query: string): GateInfo[] {
  const q = query.trim().toLowerCase();
  if (!q) return gates;
  return gates.filter((g) => [g.code, g.id, g.name, g.location].some((f) => lower(f)?.includes(q) ?? false));
}

/** The one gate that passes the strict match, or null when none or several do. */
export function soleStrictMatch(gates: GateInfo[], query: string): GateInfo | null {
  const matches = gates.filter((g) => isStrictGateMatch(g, query));
  return matches.length === 1 ? matches[0] : null;
}

/** The mirrors of a text holding one URL per line: trimmed, blank lines dropped, order kept. */
export function mirrorList(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}
