// invoke and listen: the page-side calls of the station's shell. Every other
// module talks to the backend through these two (and the wrappers in
// commands.ts). The transport is picked once, on first use; tests install
// their own with setTransport().

import { pickTransport, type IpcArgs, type IpcTransport } from "./transport";

let transport: IpcTransport | null = null;

function current(): IpcTransport {
  if (!transport) transport = pickTransport();
  return transport;
}

export function setTransport(next: IpcTransport | null): void {
  transport = next;
}

/**
 * Calls a command. Keys whose value is undefined are left out of the
 * arguments. Resolves with the command's JSON result; rejects with the
 * failure exactly as the backend gave it (normally a text).
 */
export async function invoke<T = unknown>(cmd: string, args: IpcArgs = {}): Promise<T> {
  const clean: IpcArgs = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) clean[key] = value;
  const reply = await current().call(cmd, clean);
  if (!reply.ok) throw reply.error;
  return reply.value as T;
}

export type Unlisten = () => void;

let nextHandler = 1;

/**
 * Subscribes to a pushed event. The registration goes through the event
 * facility ("plugin:event|listen"); only once it is accepted does the handler
 * start to receive payloads. The returned routine stops delivery and tells
 * the facility ("plugin:event|unlisten" with the event and the registration's
 * number); its failure is ignored.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const eventId = await invoke<number>("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: nextHandler++,
  });
  const stop = current().onEvent(event, (payload) => handler(payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    stop();
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

/** Text of a rejection: the text itself, an Error's message, else the fallback. */
export function failureText(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error && e.message) return e.message;
  return fallback;
}
