// How the page reaches the station. Two transports carry the same envelope:
//
//   request  {"cmd": <command name>, "args": <JSON object>}
//   answer   {"ok": true, "value": <JSON>}  or  {"ok": false, "error": <text>}
//   events   by name ("access-sync://status", ...) with a JSON payload
//
// - Window channel: inside the station's own window the host registers a
//   WebKit script-message handler named WINDOW_CHANNEL. The page posts
//   JSON.stringify({id, cmd, args}) to it. A handler registered with a reply
//   answers through postMessage's promise (the answer envelope, as an object
//   or as JSON text); otherwise the host answers by running
//   `window.__gateIpc.reply(id, answer)` in the page. Events are pushed by
//   running `window.__gateIpc.event(name, payload)`; payloads and answers may
//   be objects or JSON text.
// - Loopback: everywhere else (the headless station, a browser on the same
//   machine) commands are POSTed to /ipc and events arrive on the
//   server-sent event stream /events, one `event: <name>` / `data: <json>`
//   record per event (read with a streamed fetch, eventStream.ts). Both
//   carry the run's token as "Authorization: Bearer <token>"
//   (sessionToken.ts); no cookie is sent. A refusal the server answers in
//   plain text (401, 403, ...) rejects with that text.
//
// pickTransport() chooses the window channel when the handler is present.

import { followEventStream } from "./eventStream";
import { takeSessionToken } from "./sessionToken";

export type IpcArgs = Record<string, unknown>;
export type IpcReply = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface IpcTransport {
  /** Sends one command; resolves with the answer envelope (never rejects). */
  call(cmd: string, args: IpcArgs): Promise<IpcReply>;
  /** Delivers each pushed event of this name to `deliver`; returns the routine that stops it. */
  onEvent(name: string, deliver: (payload: unknown) => void): () => void;
}

export const WINDOW_CHANNEL = "gate";

interface ScriptMessageHandler {
  postMessage(message: unknown): unknown;
}

interface WindowHook {
  reply(id: number, answer: unknown): void;
  event(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __gateIpc?: WindowHook;
  }
}

function parseMaybeJson(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

function asReply(value: unknown, fallback: string): IpcReply {
  const v = parseMaybeJson(value);
  if (v && typeof v === "object" && typeof (v as { ok?: unknown }).ok === "boolean") {
    const r = v as { ok: boolean; value?: unknown; error?: unknown };
    return r.ok ? { ok: true, value: r.value ?? null } : { ok: false, error: r.error ?? fallback };
  }
  return { ok: false, error: fallback };
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Keeps per-event handler lists; shared by both transports. */
class EventFanout {
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  /** Adds a handler; returns the routine that removes it. */
  add(name: string, deliver: (payload: unknown) => void): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(deliver);
    return () => {
      set.delete(deliver);
    };
  }

  dispatch(name: string, payload: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const deliver of [...set]) deliver(payload);
  }
}

export function createLoopbackTransport(base = "", token: string | null = takeSessionToken()): IpcTransport {
  const fanout = new EventFanout();
  const authorization: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  let following = false;
  return {
    async call(cmd, args) {
      let response: Response;
      try {
        response = await fetch(`${base}/ipc`, {
          method: "POST",
          credentials: "omit",
          headers: { "Content-Type": "application/json", ...authorization },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        return { ok: false, error: errorText(e) };
      }
      let text: string;
      try {
        text = await response.text();
      } catch (e) {
        return { ok: false, error: errorText(e) };
      }
      const plain = (response.headers.get("Content-Type") ?? "").startsWith("text/plain") ? text.trim() : "";
      return asReply(text, plain || `HTTP ${response.status}`);
    },
    onEvent(name, deliver) {
      if (!following) {
        following = true;
        followEventStream(`${base}/events`, authorization, (event, data) => {
          let payload: unknown;
          try {
            payload = JSON.parse(data);
          } catch {
            return;
          }
          fanout.dispatch(event, payload);
        });
      }
      return fanout.add(name, deliver);
    },
  };
}

export function createWindowTransport(handler: ScriptMessageHandler): IpcTransport {
  const fanout = new EventFanout();
  const pending = new Map<number, (reply: IpcReply) => void>();
  let nextId = 1;
  window.__gateIpc = {
    reply(id, answer) {
      const settle = pending.get(id);
      if (!settle) return;
      pending.delete(id);
      settle(asReply(answer, "Malformed IPC answer"));
    },
    event(name, payload) {
      fanout.dispatch(name, parseMaybeJson(payload));
    },
  };
  return {
    call(cmd, args) {
      const id = nextId++;
      return new Promise<IpcReply>((resolve) => {
        pending.set(id, resolve);
        let returned: unknown;
        try {
          returned = handler.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          resolve({ ok: false, error: errorText(e) });
          return;
        }
        if (returned && typeof (returned as PromiseLike<unknown>).then === "function") {
          (returned as PromiseLike<unknown>).then(
            (answer) => window.__gateIpc?.reply(id, answer),
            (e: unknown) => {
              pending.delete(id);
              resolve({ ok: false, error: errorText(e) });
            },
          );
        }
      });
    },
    onEvent(name, deliver) {
      return fanout.add(name, deliver);
    },
  };
}

export function pickTransport(): IpcTransport {
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.[WINDOW_CHANNEL] : undefined;
  return handler ? createWindowTransport(handler) : createLoopbackTransport();
}
