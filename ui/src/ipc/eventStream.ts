// The station's server-sent events read with a streamed fetch, which (unlike
// EventSource) can carry the token as a header. One `event: <name>` /
// `data: <json>` record per event; comments (": ...") are skipped. A stream
// that ends or breaks is opened again, after 1 s and up to 10 s while the
// station does not answer (as EventSource would).

const RETRY_FIRST_MS = 1000;
const RETRY_LONGEST_MS = 10_000;

export type EventSink = (name: string, data: string) => void;

/** Delivers each record of `body` until it ends. */
export async function readEventStream(body: ReadableStream<Uint8Array>, deliver: EventSink): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  let name = "";
  let data: string[] = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    pending += decoder.decode(value, { stream: true });
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      const line = pending.slice(0, end).replace(/\r$/, "");
      pending = pending.slice(end + 1);
      if (line === "") {
        if (data.length > 0) deliver(name || "message", data.join("\n"));
        name = "";
        data = [];
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      const text = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
      if (field === "event") name = text;
      else if (field === "data") data.push(text);
    }
  }
}

/** Keeps a stream of `url` open for the life of the page, with these headers. */
export function followEventStream(url: string, headers: Record<string, string>, deliver: EventSink): void {
  let retry = RETRY_FIRST_MS;
  const open = async () => {
    try {
      const response = await fetch(url, { headers, credentials: "omit", cache: "no-store" });
      if (response.ok && response.body) {
        retry = RETRY_FIRST_MS;
        await readEventStream(response.body, deliver);
      }
    } catch {
      // Broken: opened again below.
    }
    setTimeout(() => void open(), retry);
    retry = Math.min(retry * 2, RETRY_LONGEST_MS);
  };
  void open();
}
