// The gate roster's answer turned into its columns, and the messages of the
// worker that does it off the page's thread (rosterWorker.ts).

import type { RosterEntry } from "../ipc/types";
import { buildRosterBase, rosterBaseToParts, type RosterBase, type RosterBaseParts } from "./rosterBase";

/**
 * The columns of a roster answer's envelope text ({"ok": true, "value":
 * [entries]}); throws the failure of a failed command or of a text that is
 * no answer.
 */
export function rosterBaseOfAnswer(text: string): RosterBase {
  const answer = JSON.parse(text) as { ok?: unknown; value?: unknown; error?: unknown } | null;
  if (!answer || typeof answer !== "object" || typeof answer.ok !== "boolean") throw new Error("Malformed IPC answer");
  if (!answer.ok) throw answer.error ?? "get_gate_roster failed";
  return buildRosterBase(Array.isArray(answer.value) ? (answer.value as RosterEntry[]) : []);
}

/** A job: the answer's text as the window handed it over, or none (the worker asks /ipc itself). */
export interface RosterJob {
  text: string | null;
}

export type RosterJobResult =
  | { parts: RosterBaseParts }
  /** The command failed, or its answer was no answer. */
  | { failed: string }
  /** /ipc did not answer the worker (refused or unreachable): ask through the page's transport. */
  | { unanswered: string };

/** Runs one job (in the worker); the result and the buffers to transfer with it. */
export async function runRosterJob(job: RosterJob): Promise<{ result: RosterJobResult; transfer: ArrayBuffer[] }> {
  let text = job.text;
  if (text === null) {
    try {
      const response = await fetch("/ipc", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd: "get_gate_roster", args: {} }),
      });
      if (!response.ok) return { result: { unanswered: `HTTP ${response.status}` }, transfer: [] };
      text = await response.text();
    } catch (e) {
      return { result: { unanswered: String(e) }, transfer: [] };
    }
  }
  let base: RosterBase;
  try {
    base = rosterBaseOfAnswer(text);
  } catch (e) {
    return { result: { failed: e instanceof Error ? e.message : String(e) }, transfer: [] };
  }
  const { parts, transfer } = rosterBaseToParts(base);
  return { result: { parts }, transfer };
}
