// The roster's worker: one job per worker (the page ends it after the
// answer), see rosterAnswer.ts and rosterSource.ts.

import { runRosterJob, type RosterJob } from "./rosterAnswer";

self.onmessage = async (event: MessageEvent<RosterJob>) => {
  const { result, transfer } = await runRosterJob(event.data);
  (self as unknown as Worker).postMessage(result, transfer);
};
