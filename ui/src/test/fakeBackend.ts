// A stand-in for the station behind the IPC transport, for component tests:
// commands answer from handlers, every call is recorded, and events can be
// pushed to whatever the page subscribed.

import { setTransport } from "../ipc/client";
import type { IpcArgs, IpcReply, IpcTransport } from "../ipc/transport";

export type Handler = (args: IpcArgs) => unknown | Promise<unknown>;

export class FakeBackend implements IpcTransport {
  readonly calls: Array<{ cmd: string; args: IpcArgs }> = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private nextEventId = 100;

  constructor(handlers: Record<string, Handler> = {}) {
    this.on("plugin:event|listen", () => this.nextEventId++);
    this.on("plugin:event|unlisten", () => null);
    for (const [cmd, h] of Object.entries(handlers)) this.on(cmd, h);
  }

  /** Installs this backend as the page's transport. */
  install(): this {
    setTransport(this);
    return this;
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** A handler that rejects with `error` (a text, as the bridge sends it). */
  fail(cmd: string, error: unknown): this {
    return this.on(cmd, () => Promise.reject(error));
  }

  callsOf(cmd: string): IpcArgs[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async call(cmd: string, args: IpcArgs): Promise<IpcReply> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: (await handler(args)) ?? null };
    } catch (error) {
      return { ok: false, error };
    }
  }

  onEvent(name: string, deliver: (payload: unknown) => void): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(deliver);
    return () => set.delete(deliver);
  }

  emit(name: string, payload: unknown): void {
    for (const deliver of [...(this.listeners.get(name) ?? [])]) deliver(payload);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }
}

/** A deferred answer, to hold a command open while a test looks at the page. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
