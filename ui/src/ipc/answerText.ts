// A command's answer as the JSON text of its envelope, before it is parsed:
// for answers too large to parse on the page's thread (a worker parses
// them). The station's window answers its channel's messages as text,
// through postMessage's promise, so there the text is handed over as it
// came; elsewhere this gives null and the caller asks by other means.

import { WINDOW_CHANNEL } from "./transport";

/** The answer's envelope text over the window channel; null outside the window. */
export function windowAnswerText(cmd: string, args: Record<string, unknown> = {}): Promise<string> | null {
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.[WINDOW_CHANNEL] : undefined;
  if (!handler) return null;
  let returned: unknown;
  try {
    // Id 0 is never one of the transport's: a host that answers through the
    // page's hook instead of the promise reaches nobody.
    returned = handler.postMessage(JSON.stringify({ id: 0, cmd, args }));
  } catch {
    return null;
  }
  if (!returned || typeof (returned as PromiseLike<unknown>).then !== "function") return null;
  return Promise.resolve(returned).then((answer) => (typeof answer === "string" ? answer : JSON.stringify(answer)));
}
