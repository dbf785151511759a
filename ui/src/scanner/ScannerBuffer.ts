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

export interface ScannerConfig {
  maxLength: number;
  minLength: number;
  bufferTimeout: number;
  maxKeyGap: number;
  terminators: string[];
}

export const DEFAULT_SCANNER_CONFIG: ScannerConfig = {
  maxLength: 128,
  minLength: 4,
  bufferTimeout: 100,
  maxKeyGap: 60,
  // "\r\n" stands for the pair; a single "\r" or "\n" matches it too.
  terminators: ["Enter", "Tab", "\r", "\n", "\r\n"],
};

export class ScannerBuffer {
  readonly config: ScannerConfig;
  private buffer = "";
  private timer: ReturnType<typeof setTimeout> | null = null;
  private busy = false;
  private lastKeyAt = 0;
  private callback: ((token: string) => void) | null = null;
  private discarded = 0;

  constructor(overrides: Partial<ScannerConfig> = {}) {
    this.config = { ...DEFAULT_SCANNER_CONFIG, ...overrides };
  }

  onScan(consumer: (token: string) => void): void {
    this.callback = consumer;
  }

  feed(key: string): void {
    if (!key || this.busy) return;
    const now = Date.now();
    if (this.config.terminators.includes(key)) {
      this.lastKeyAt = now;
      if (this.buffer) this.flush(this.buffer);
      return;
    }
    if (key.length !== 1) return;
    const gap = now - this.lastKeyAt;
    this.lastKeyAt = now;
    if (this.buffer && gap > this.config.maxKeyGap) this.discard();
    this.buffer += key;
    if (this.buffer.length >= this.config.maxLength) {
      this.flush(this.buffer);
      return;
    }
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.buffer) this.flush(this.buffer);
    }, this.config.bufferTimeout);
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
    this.lastKeyAt = 0;
  }

  destroy(): void {
    this.cancelTimer();
    this.callback = null;
  }

  private flush(text: string): void {
    this.cancelTimer();
    const token = text.trim();
    this.buffer = "";
    if (token.length < this.config.minLength) {
      if (token) this.discarded++;
      return;
    }
    this.callback?.(token);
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
