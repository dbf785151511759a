// Where the participant table's roster comes from.
//
// At the largest events the gate roster is 100,000 entries, some 15 MB of
// JSON: parsing it and building its columns holds the page's thread for
// several hundred milliseconds on a small, busy PC, long enough to hold up a
// reader's keys and a decision on its way to the screen. Where the engine
// runs workers, both are done in a worker, and the page receives the
// finished columns. The window hands the answer over as text, which the
// worker parses; over loopback the worker asks /ipc itself, with the page's
// session. Where there is no worker, or the worker was not answered, the
// page asks through its transport and builds the columns itself.

import { windowAnswerText } from "../ipc/answerText";
import { getGateRoster } from "../ipc/commands";
import type { RosterJob, RosterJobResult } from "./rosterAnswer";
import { buildRosterBase, rosterBaseFromParts, type RosterBase } from "./rosterBase";

/** The roster's columns on the page's thread. */
async function builtHere(): Promise<RosterBase> {
  return buildRosterBase((await getGateRoster()) ?? []);
}

function startWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./rosterWorker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

/** One job in a worker of its own, ended with the job; null when no worker could run it. */
function inWorker(job: RosterJob): Promise<RosterJobResult | null> {
  const worker = startWorker();
  if (!worker) return Promise.resolve(null);
  return new Promise((resolve) => {
    worker.onmessage = (event: MessageEvent<RosterJobResult>) => {
      worker.terminate();
      resolve(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      resolve(null);
    };
    worker.postMessage(job);
  });
}

/** The gate roster's columns; rejects when the command failed. */
export async function loadRosterBase(): Promise<RosterBase> {
  if (typeof Worker === "undefined") return builtHere();
  const text = windowAnswerText("get_gate_roster");
  const result = await inWorker({ text: text ? await text : null });
  if (!result || "unanswered" in result) return builtHere();
  if ("failed" in result) throw result.failed;
  return rosterBaseFromParts(result.parts);
}
