import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ScannerBuffer } from "./ScannerBuffer";

// A step happens at an absolute time in ms from the start: a key value fed,
// a pasted token, or the busy flag switched.
type Step = [number, string] | [number, { paste: string }] | [number, { busy: boolean }];

interface Case {
  name: string;
  steps: Step[];
  /** Tokens with the time they were delivered. */
  tokens: Array<[number, string]>;
  discarded: number;
}

const burst = (start: number, text: string, gap = 5): Step[] =>
  [...text].map((ch, i) => [start + i * gap, ch] as Step);
const lastAt = (start: number, text: string, gap = 5) => start + (text.length - 1) * gap;

const A128 = "A".repeat(128);
const B200 = "0123456789".repeat(20);

const cases: Case[] = [
  { name: "a reader's burst ended by Enter", steps: [...burst(0, "04A1B2C3"), [40, "Enter"]], tokens: [[40, "04A1B2C3"]], discarded: 0 },
  { name: "Tab ends a token too", steps: [...burst(0, "QR-77"), [25, "Tab"]], tokens: [[25, "QR-77"]], discarded: 0 },
  { name: "a carriage return ends a token", steps: [...burst(0, "QR-77"), [25, "\r"]], tokens: [[25, "QR-77"]], discarded: 0 },
  { name: "three characters and Enter are too short", steps: [...burst(0, "abc"), [15, "Enter"]], tokens: [], discarded: 1 },
  { name: "Enter on an empty buffer counts nothing", steps: [[0, "Enter"], [500, "Enter"]], tokens: [], discarded: 0 },
  { name: "blanks alone are dropped without counting", steps: [...burst(0, "    "), [20, "Enter"]], tokens: [], discarded: 0 },
  { name: "surrounding blanks are trimmed", steps: [...burst(0, "  abcd  "), [40, "Enter"]], tokens: [[40, "abcd"]], discarded: 0 },
  {
    name: "128 characters flush on the 128th; a following Enter changes nothing",
    steps: [...burst(0, A128, 1), [200, "Enter"]],
    tokens: [[lastAt(0, A128, 1), A128]],
    discarded: 0,
  },
  {
    name: "200 characters and Enter give 128 and 72",
    steps: [...burst(0, B200, 1), [lastAt(0, B200, 1) + 1, "Enter"]],
    tokens: [
      [127, B200.slice(0, 128)],
      [200, B200.slice(128)],
    ],
    discarded: 0,
  },
  {
    name: "a character 61 ms after the previous one starts a new token",
    steps: [[0, "x"], [5, "y"], [66, "a"], [70, "b"], [75, "c"], [80, "d"], [85, "Enter"]],
    tokens: [[85, "abcd"]],
    discarded: 1,
  },
  { name: "60 ms exactly is still one burst", steps: [[0, "a"], [60, "b"], [120, "c"], [180, "d"], [185, "Enter"]], tokens: [[185, "abcd"]], discarded: 0 },
  { name: "Enter 80 ms after the last character, before the idle flush", steps: [...burst(0, "abcd"), [95, "Enter"]], tokens: [[95, "abcd"]], discarded: 0 },
  { name: "without a terminator the token comes 100 ms after the last character", steps: burst(0, "abcdef"), tokens: [[125, "abcdef"]], discarded: 0 },
  {
    name: "typing by hand every 200 ms builds nothing",
    steps: [[0, "a"], [200, "b"], [400, "c"], [600, "d"], [800, "Enter"]],
    tokens: [],
    discarded: 4,
  },
  {
    name: "typing every 80 ms discards each predecessor",
    steps: [[0, "a"], [80, "b"], [160, "c"], [240, "d"]],
    tokens: [],
    discarded: 4,
  },
  {
    name: "Shift between characters does not lengthen the gap",
    steps: [[0, "a"], [40, "b"], [70, "Shift"], [95, "C"], [130, "d"], [135, "Enter"]],
    tokens: [[135, "abCd"]],
    discarded: 0,
  },
  { name: "named keys and characters outside the BMP are ignored", steps: [[0, "a"], [5, "ArrowUp"], [10, "😀"], [15, "b"], [20, "c"], [25, "d"], [30, "Enter"]], tokens: [[30, "abcd"]], discarded: 0 },
  { name: "a paste is delivered at once", steps: [[0, { paste: "  WXYZ  " }]], tokens: [[0, "WXYZ"]], discarded: 0 },
  {
    name: "a paste replaces a partial buffer without counting it",
    steps: [[0, "a"], [5, "b"], [10, { paste: "PASTE1" }], [60, "Enter"]],
    tokens: [[10, "PASTE1"]],
    discarded: 0,
  },
  {
    name: "keys while busy are ignored, Enter included",
    steps: [[0, { busy: true }], ...burst(10, "abcdef"), [45, "Enter"], [50, { paste: "QQQQ" }], [300, { busy: false }]],
    tokens: [],
    discarded: 0,
  },
  {
    name: "busy discards a partial buffer",
    steps: [[0, "a"], [5, "b"], [10, { busy: true }]],
    tokens: [],
    discarded: 1,
  },
  {
    name: "a burst straddling the end of an evaluation yields its tail",
    steps: [[0, { busy: true }], ...burst(10, "1234"), [30, { busy: false }], ...burst(35, "56789"), [60, "Enter"]],
    tokens: [[60, "56789"]],
    discarded: 0,
  },
];

describe("ScannerBuffer", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each(cases)("$name", ({ steps, tokens, discarded }) => {
    const start = Date.now();
    const buffer = new ScannerBuffer();
    const got: Array<[number, string]> = [];
    buffer.onScan((t) => got.push([Date.now() - start, t]));
    for (const [at, what] of steps) {
      vi.advanceTimersByTime(start + at - Date.now());
      if (typeof what === "string") buffer.feed(what);
      else if ("paste" in what) buffer.feedToken(what.paste.trim());
      else buffer.setBusy(what.busy);
    }
    vi.advanceTimersByTime(1000);
    expect(got).toEqual(tokens);
    expect(buffer.discardedCount()).toBe(discarded);
  });

  it("reset keeps the discard count; destroy drops the consumer and the pending flush", () => {
    const buffer = new ScannerBuffer();
    const got: string[] = [];
    buffer.onScan((t) => got.push(t));
    buffer.feed("a");
    vi.advanceTimersByTime(200);
    expect(buffer.discardedCount()).toBe(1);
    buffer.setBusy(true);
    buffer.reset();
    expect(buffer.isBusy()).toBe(false);
    expect(buffer.discardedCount()).toBe(1);
    for (const ch of "abcd") buffer.feed(ch);
    buffer.destroy();
    vi.advanceTimersByTime(200);
    expect(got).toEqual([]);
  });

  it("honours overrides", () => {
    const buffer = new ScannerBuffer({ minLength: 2, maxLength: 3 });
    const got: string[] = [];
    buffer.onScan((t) => got.push(t));
    for (const ch of "abcde") buffer.feed(ch);
    buffer.feed("Enter");
    expect(got).toEqual(["abc", "de"]);
  });
});
