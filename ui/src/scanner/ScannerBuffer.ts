// Assembles the key presses of a keyboard-wedge reader (RFID card or QR
// reader) into credential tokens. A reader types a whole value as a fast
// burst, normally ended by Enter or Tab; a person types far slower. The
// timing rules below keep human typing from ever building a token:
//
// - a character more than `maxKeyGap` ms after the previous key starts a new
//   token, discarding the partial one;
// - `bufferTimeout` ms after the last character the buffer is flushed;
// - a buffer of `maxLength` characters is flushed at once;
// - a flushed text is trimmed, and a token shorter than `minLength` is dropped.
//
// A "character" is a key value of exactly one UTF-16 code unit; every longer
// key value ("Shift", "ArrowUp", ...) is a named key and ignored without
// touching the gap clock, so Shift between two characters costs nothing.
//
// The rules apply to the times the reader typed the keys, never to the times
// the page got to them: a busy page (or a window that hands the page one key
// at a time, tens or hundreds of milliseconds apart, seconds after they were
// typed) must not change what a burst is. So `feed` takes the key's own time
// stamp where the engine gives a believable one (`stampOf`, keyClock.ts),
// however old it is, and gaps are measured as KeyClock measures them:
// between the stamps, or between the handling times for a key without one.
//
// The idle flush follows the same clock. A stamped character more than
// `bufferTimeout` after the previous one flushes the buffer before it is
// handled, as the idle timer would have done at the time it was typed. The
// page's own timer cannot know whether more keys of the burst are still on
// their way (a window under load has held a burst's last keys back for
// 2.6 s while it handed the page a large answer), so after a stamped
// character it waits longer, and then flushes only a buffer long enough for
// a token: a shorter one would only be dropped, and is left for the next
// key's stamp to judge.
// It waits `stampedIdleTimeout` of page time for a reader without a
// terminator, and `terminatedIdleTimeout`, only a safety net, while the
// reader ends its tokens with one: its token ends on its terminator, the
// idle flush measured on the stamps. After a character without a stamp the
// timer waits `bufferTimeout` and flushes whatever is there, as before.

import { KeyClock } from "./keyClock";

export interface ScannerConfig {
  maxLength: number;
  minLength: number;
  bufferTimeout: number;
  maxKeyGap: number;
  terminators: string[];
  /** Page time without a key after which a buffer ending in a stamped character is flushed. */
  stampedIdleTimeout: number;
  /** The same while the reader ends its tokens with a terminator (a safety net only). */
  terminatedIdleTimeout: number;
}

export const DEFAULT_SCANNER_CONFIG: ScannerConfig = {
  maxLength: 128,
  minLength: 4,
  bufferTimeout: 100,
  maxKeyGap: 60,
  // "\r\n" stands for the pair; a single "\r" or "\n" matches it too.
  terminators: ["Enter", "Tab", "\r", "\n", "\r\n"],
  stampedIdleTimeout: 500,
  terminatedIdleTimeout: 5000,
};

export class ScannerBuffer {
  readonly config: ScannerConfig;
  private buffer = "";
  private timer: ReturnType<typeof setTimeout> | null = null;
  private busy = false;
  /** The last character or terminator fed. */
  private readonly lastKey = new KeyClock();
  /** The last token read ended with a terminator (as a reader's normally do). */
  private terminatedReader = true;
  private callback: ((token: string) => void) | null = null;
  private discarded = 0;

  constructor(overrides: Partial<ScannerConfig> = {}) {
    this.config = { ...DEFAULT_SCANNER_CONFIG, ...overrides };
  }

  onScan(consumer: (token: string) => void): void {
    this.callback = consumer;
  }

  /** One key value; `stamp` is the time the key was typed (`stampOf`), when known. */
  feed(key: string, stamp?: number): void {
    if (!key || this.busy) return;
    const terminator = this.config.terminators.includes(key);
    if (!terminator && key.length !== 1) return;
    const now = performance.now();
    const gap = this.lastKey.since(stamp, now);
    this.lastKey.mark(stamp, now);
    if (terminator) {
      if (this.buffer && this.flush(this.buffer)) this.terminatedReader = true;
      return;
    }
    if (this.buffer) {
      // The idle flush that was due before this key was typed, or a gap too
      // long for a reader.
      if (gap > this.config.bufferTimeout) this.idleFlush();
      else if (gap > this.config.maxKeyGap) this.discard();
    }
    this.buffer += key;
    if (this.buffer.length >= this.config.maxLength) {
      this.flush(this.buffer);
      return;
    }
    this.cancelTimer();
    if (stamp === undefined || !Number.isFinite(stamp)) {
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.buffer) this.flush(this.buffer);
      }, this.config.bufferTimeout);
      return;
    }
    // Stamped: a buffer too short for a token waits for the next key's stamp
    // (or a terminator) to be judged, however long the window holds the
    // rest of its burst back.
    const wait = this.terminatedReader ? this.config.terminatedIdleTimeout : this.config.stampedIdleTimeout;
    this.timer = setTimeout(
      () => {
        this.timer = null;
        if (this.buffer.trim().length >= this.config.minLength) this.idleFlush();
      },
      Math.max(wait, this.config.bufferTimeout),
    );
  }

  /** A complete token, as from a paste; replaces a partial buffer without counting it. */
  feedToken(text: string): void {
    if (!text || this.busy) return;
    this.flush(text);
  }

  setBusy(flag: boolean): void {
    this.busy = flag;
    if (flag) this.discard();
  }

  isBusy(): boolean {
    return this.busy;
  }

  discardedCount(): number {
    return this.discarded;
  }

  reset(): void {
    this.cancelTimer();
    this.buffer = "";
    this.busy = false;
    this.lastKey.reset();
  }

  destroy(): void {
    this.cancelTimer();
    this.callback = null;
  }

  /** Flushes the buffer for want of keys: a token so delivered came from a reader without a terminator. */
  private idleFlush(): void {
    if (this.flush(this.buffer)) this.terminatedReader = false;
  }

  /** Whether a token was delivered. */
  private flush(text: string): boolean {
    this.cancelTimer();
    const token = text.trim();
    this.buffer = "";
    if (token.length < this.config.minLength) {
      if (token) this.discarded++;
      return false;
    }
    this.callback?.(token);
    return true;
  }

  private discard(): void {
    this.cancelTimer();
    if (this.buffer) this.discarded++;
    this.buffer = "";
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
