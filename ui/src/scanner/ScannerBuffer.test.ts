import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stampOf, STAMP_AHEAD_TOLERANCE_MS } from "./keyClock";
import { RECORDED_BURSTS } from "./recordedBursts";
import { ScannerBuffer } from "./ScannerBuffer";

// Keys without a stamp (an engine that gives none believable): the rules run
// on the page's clock, as the keys are handled. A step happens at an
// absolute time in ms from the start: a key value fed, a pasted token, or
// the busy flag switched.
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

// Stamped keys: the rules run on the times the keys were typed, whatever
// the page's clock says. A key is handled at `at` (ms of page time from the
// start) and carries `stamp` (ms on the page's clock from the start; none:
// the engine gave no believable stamp).
type Key = { at: number; key: string; stamp?: number };

interface StampedCase {
  name: string;
  keys: Key[];
  /** Tokens with the page time they were delivered. */
  tokens: Array<[number, string]>;
  discarded: number;
}

/** A burst typed `gap` ms a key from `typed` on and handled `spacing` ms a key from `handled` on. */
const typedBurst = (text: string, typed: number, handled: number, spacing: number, gap = 3): Key[] =>
  [...text].map((key, i) => ({ key, at: handled + i * spacing, stamp: typed + i * gap }));
const handledEnd = (text: string, handled: number, spacing: number) => handled + (text.length - 1) * spacing;
/** Keys typed by hand `every` ms apart from 0 on, all handled at `at` by a busy page. */
const handTyped = (text: string, every: number, at: number): Key[] => [...text].map((key, i) => ({ key, at, stamp: i * every }));

const stampedCases: StampedCase[] = [
  {
    name: "handed over 150 ms a key, longer than the idle flush: one token on Enter",
    keys: [...typedBurst("04A1B2C3", 0, 0, 150), { key: "Enter", at: handledEnd("04A1B2C3", 0, 150) + 150, stamp: 30 }],
    tokens: [[1200, "04A1B2C3"]],
    discarded: 0,
  },
  {
    name: "handled all at once 3 s after it was typed",
    keys: [...typedBurst("QR-P000123-7c1e", 0, 3000, 0), { key: "Enter", at: 3000, stamp: 50 }],
    tokens: [[3000, "QR-P000123-7c1e"]],
    discarded: 0,
  },
  {
    name: "stamps 190 ms ahead of the page's clock",
    keys: [...typedBurst("04A1B2C3", 190, 0, 20), { key: "Enter", at: 160, stamp: 230 }],
    tokens: [[160, "04A1B2C3"]],
    discarded: 0,
  },
  {
    name: "its first keys handled at once, the rest 450 ms later",
    keys: [...typedBurst("04A1", 0, 0, 1), ...typedBurst("B2C3", 12, 450, 1), { key: "Enter", at: 454, stamp: 30 }],
    tokens: [[454, "04A1B2C3"]],
    discarded: 0,
  },
  {
    name: "typing by hand, 200 ms a key, handled at once by a busy page: nothing",
    keys: [...handTyped("abcd", 200, 1000), { key: "Enter", at: 1000, stamp: 800 }],
    tokens: [],
    discarded: 4,
  },
  {
    name: "typing by hand, 80 ms a key, handled at once: each key discards its predecessor; the last waits for the next key",
    keys: handTyped("abcd", 80, 500),
    tokens: [],
    discarded: 3,
  },
  {
    name: "its first key held back 1.8 s by the window, with the page idle meanwhile",
    keys: [
      { key: "Q", at: 0, stamp: 0 },
      ...typedBurst("R-P029652-7c1e", 3, 1800, 20),
      { key: "Enter", at: handledEnd("R-P029652-7c1e", 1800, 20) + 20, stamp: 50 },
    ],
    tokens: [[2080, "QR-P029652-7c1e"]],
    discarded: 0,
  },
  {
    name: "a reader without a terminator: the next burst typed 100+ ms later flushes it first",
    keys: [...typedBurst("AAAA1111", 0, 100, 0), ...typedBurst("BBBB2222", 300, 100, 0)],
    tokens: [
      [100, "AAAA1111"],
      [600, "BBBB2222"],
    ],
    discarded: 0,
  },
  {
    name: "a reader without a terminator: its first token after 5 s of page time without a key, the next after 500 ms",
    keys: [...typedBurst("AAAA1111", 0, 0, 40), ...typedBurst("BBBB2222", 8000, 8000, 40)],
    tokens: [
      [5280, "AAAA1111"],
      [8780, "BBBB2222"],
    ],
    discarded: 0,
  },
  {
    name: "a reader that ends with Enter, the rest of its burst held back 2.6 s by the window while the page idles",
    keys: [
      ...typedBurst("04A1", 0, 0, 5),
      ...typedBurst("B2C3", 12, 2615, 5),
      { key: "Enter", at: 2635, stamp: 30 },
      ...typedBurst("04A9", 4000, 4000, 5),
      ...typedBurst("Z8Y7", 4012, 6600, 5),
      { key: "Enter", at: 6620, stamp: 4030 },
    ],
    tokens: [
      [2635, "04A1B2C3"],
      [6620, "04A9Z8Y7"],
    ],
    discarded: 0,
  },
  {
    name: "61 ms between two stamps starts a new token, however close the keys were handled",
    keys: [
      { key: "x", at: 100, stamp: 0 },
      { key: "y", at: 100, stamp: 5 },
      ...typedBurst("abcd", 66, 100, 0),
      { key: "Enter", at: 100, stamp: 80 },
    ],
    tokens: [[100, "abcd"]],
    discarded: 1,
  },
  {
    name: "a key without a stamp among stamped ones: its gaps run on the page's clock",
    keys: [
      { key: "a", at: 0, stamp: 0 },
      { key: "b", at: 10 },
      { key: "c", at: 20, stamp: 6 },
      { key: "d", at: 90 },
      { key: "e", at: 95, stamp: 9 },
      { key: "f", at: 96, stamp: 10 },
      { key: "g", at: 97, stamp: 11 },
      { key: "Enter", at: 98, stamp: 12 },
    ],
    tokens: [[98, "defg"]],
    discarded: 1,
  },
];

describe("ScannerBuffer on the keys' own stamps", () => {
  // The page's clock starts at START; stamps of keys typed before it stay positive.
  const START = 10_000;
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    vi.advanceTimersByTime(START);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  /** Feeds the keys at their handling times; the tokens with the page time they came (from the start). */
  function replay(keys: Key[] | Array<[string, number, number]>, buffer = new ScannerBuffer()) {
    const start = performance.now();
    const got: Array<[number, string]> = [];
    buffer.onScan((t) => got.push([Math.round(performance.now() - start), t]));
    for (const k of keys) {
      const { key, at, stamp } = Array.isArray(k) ? { key: k[0], stamp: k[1], at: k[2] } : k;
      vi.advanceTimersByTime(start + at - performance.now());
      buffer.feed(key, stamp === undefined ? undefined : start + stamp);
    }
    vi.advanceTimersByTime(2000);
    return { got, buffer };
  }

  it.each(stampedCases)("$name", ({ keys, tokens, discarded }) => {
    const { got, buffer } = replay(keys);
    expect(got).toEqual(tokens);
    expect(buffer.discardedCount()).toBe(discarded);
  });

  it.each(RECORDED_BURSTS)("recorded in the window: $name", ({ keys, value }) => {
    const { got, buffer } = replay(keys);
    expect(got.map(([, token]) => token)).toEqual([value]);
    expect(buffer.discardedCount()).toBe(0);
  });
});

describe("a key event's stamp", () => {
  const now = 50_000;
  it.each<[string, number, number | undefined]>([
    ["typed 10 s ago", now - 10_000, now - 10_000],
    ["a constant offset ahead of the page's clock", now + 190, now + 190],
    ["just within the tolerance ahead", now + STAMP_AHEAD_TOLERANCE_MS, now + STAMP_AHEAD_TOLERANCE_MS],
    ["further ahead: another time base", now + STAMP_AHEAD_TOLERANCE_MS + 1, undefined],
    ["milliseconds since the epoch", 1_797_000_000_000, undefined],
    ["none (0)", 0, undefined],
    ["not a number", NaN, undefined],
  ])("%s", (_, timeStamp, believed) => {
    expect(stampOf({ timeStamp }, now)).toBe(believed);
  });
});
