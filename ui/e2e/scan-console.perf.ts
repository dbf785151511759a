// The scan console's figures on the 100,000-participant snapshot, every
// participant listed in the roster table, each printed beside its target:
//   - from the last key of a reader's burst (its Enter) to the decision
//     dialog painted, p50 and p99 over 200 scans (target: p99 at most
//     100 ms); the scans follow one another as at a busy gate, each new card
//     replacing the decision shown. The keys reach the page as a reader types
//     them and the page's requests go to the station unintercepted, so the
//     figure is the page's and the station's, not the test harness's. Beside
//     it: the station's answers to the scans' evaluations (timed in the
//     page), so a miss is placed on the page or on the station; the
//     evaluation's round trip alone from the idle page, and how many scans
//     kept the operator waiting long enough to dim the window;
//   - the same while the station itself runs revision passes of the event
//     (a newer revision published before each pass, so each pass fetches,
//     validates and activates 100,000 participants and the page reloads its
//     roster), with how many bursts were decided whole (target: every one)
//     and the longest task of the page's thread (where the engine reports
//     them; target: none over 200 ms);
//   - the longest frame while the table is scrolled through all its rows,
//     first continuously, then by jumps as when the scroll bar is dragged
//     (target: no frame over 50 ms), from requestAnimationFrame deltas and,
//     where the engine reports them, long animation frames.
// A missed target is printed, never failed; only a broken run fails.

import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, scannerFocused, typeBurstAsReader, type Browser } from "./browser";
import { endStationRun, RunningStation, StationHome } from "./station";

const PARTICIPANTS = 100_000;
const SCANS = 200;
const SCAN_TARGET_MS = 100;
const FRAME_TARGET_MS = 50;
const TASK_TARGET_MS = 200;
const EVENT = { participants: PARTICIPANTS, allListed: true };

let browser: Browser;
let home: StationHome | null = null;
let station: RunningStation | null = null;
let page: Page;

beforeAll(async () => {
  browser = await openBrowser();
  home = new StationHome();
  const made = performance.now();
  const fixture = home.fixture({ ...EVENT, seed: true });
  console.log(`fixture: ${PARTICIPANTS} participants at gate ${fixture.gate}, written in ${((performance.now() - made) / 1000).toFixed(1)} s`);
  station = await RunningStation.start(home, 120_000);
  page = await browser.context.newPage();
  await page.goto(station.operatorUrl);
  await page.getByLabel("Pembaca kartu").waitFor({ state: "attached", timeout: 60_000 });
  // The roster is shown: the table counts every participant and draws rows.
  await page.waitForFunction((n) => document.body.innerText.includes(String(n)) && document.querySelectorAll("tbody tr").length > 10, PARTICIPANTS, {
    timeout: 120_000,
  });
});

afterAll(async () => {
  await endStationRun(station, home, browser);
});

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const card = (i: number) => `04A1${String(i).padStart(6, "0")}F6`;
const holder = (i: number) => `P${String(i).padStart(6, "0")}`;

/**
 * Of the cards from number `first` on, how many were decided as their
 * holder's, and how many other decisions (a part of a burst) were made,
 * from the ledger's entries since `since` (Unix seconds).
 */
async function decidedWhole(first: number, count: number, since: number): Promise<{ whole: number; other: number }> {
  const log = await station!.invoke("get_audit_log", { limit: 4 * count });
  if (!log.ok) throw new Error(log.error);
  const decided = (log.value as Array<{ peserta_id: string | null; timestamp: number }>).filter((e) => e.timestamp >= since);
  const expected = new Set(Array.from({ length: count }, (_, i) => holder(first + i)));
  const seen = new Set(decided.map((e) => e.peserta_id).filter((id) => id !== null && expected.has(id)));
  return { whole: seen.size, other: decided.filter((e) => e.peserta_id === null || !expected.has(e.peserta_id)).length };
}

type Probe = { samples: number[]; answers: number[] };
type Run = { samples: number[]; answers: number[] };

/**
 * Scans `count` cards from number `first` on, as at a busy gate; the
 * latencies measured in the page, and the station's answers to the
 * evaluations among them.
 */
async function scanRun(first: number, count: number): Promise<Run> {
  const [before, answered] = await page.evaluate(() => {
    const probe = (window as unknown as { scanProbe: Probe }).scanProbe;
    return [probe.samples.length, probe.answers.length];
  });
  for (let i = 0; i < count; i++) {
    await scannerFocused(page);
    await typeBurstAsReader(page, card(first + i));
    await page.waitForFunction((n) => (window as unknown as { scanProbe: Probe }).scanProbe.samples.length >= n, before + i + 1, {
      timeout: 30_000,
      polling: 10,
    });
    // A moment at the gate before the next holder's card.
    await page.waitForTimeout(100);
  }
  const { samples, answers } = await page.evaluate(() => {
    const probe = (window as unknown as { scanProbe: Probe }).scanProbe;
    return { samples: probe.samples, answers: probe.answers };
  });
  return { samples: samples.slice(before), answers: answers.slice(answered) };
}

function scanFigure(label: string, { samples, answers }: Run): string {
  const sorted = [...samples].sort((a, b) => a - b);
  const p99 = percentile(sorted, 99);
  const station = [...answers].sort((a, b) => a - b);
  return (
    `${label}: p50 ${percentile(sorted, 50).toFixed(1)} ms, p99 ${p99.toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms ` +
    `over ${samples.length} scans; target p99 <= ${SCAN_TARGET_MS} ms: ${p99 <= SCAN_TARGET_MS ? "met" : "MISSED"}\n` +
    `  of which the station's answer to the evaluation (timed in the page): p50 ${percentile(station, 50).toFixed(1)} ms, ` +
    `p99 ${percentile(station, 99).toFixed(1)} ms, max ${station[station.length - 1].toFixed(1)} ms over ${station.length}; ` +
    `scans over ${SCAN_TARGET_MS} ms: ${samples.filter((v) => v > SCAN_TARGET_MS).length}, answers over ${SCAN_TARGET_MS} ms: ${answers.filter((v) => v > SCAN_TARGET_MS).length}`
  );
}

it("last key of a burst to the painted decision dialog, 200 scans", async () => {
  // The evaluation's round trip alone, from the idle page (each card decided
  // here is decided again below, as a later scan of the same card).
  const roundTrips = await page.evaluate(async (cards) => {
    const out: number[] = [];
    for (const value of cards) {
      const started = performance.now();
      const response = await fetch("/ipc", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("gate-station-token")}` },
        body: JSON.stringify({ cmd: "evaluate_credential", args: { value, credentialType: "unknown" } }),
      });
      await response.text();
      out.push(performance.now() - started);
    }
    return out;
  }, Array.from({ length: 50 }, (_, i) => card(SCANS + 1 + i)));

  // In the page: the time stamp of each burst's Enter, and the moment after
  // the frame that first shows a new decision dialog has been painted; and
  // every time the checking overlay dimmed the window.
  await page.evaluate(() => {
    const probe = { lastKeyAt: 0, samples: [] as number[], answers: [] as number[], shown: null as Element | null, dimmed: 0, dim: null as Element | null };
    (window as unknown as { scanProbe: typeof probe }).scanProbe = probe;
    // The station's part: how long each evaluation took to be answered.
    const send = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      if (typeof init?.body !== "string" || !init.body.includes('"evaluate_credential"')) return send(input, init);
      const started = performance.now();
      const response = await send(input, init);
      probe.answers.push(performance.now() - started);
      return response;
    };
    window.addEventListener("keydown", (e) => e.key === "Enter" && (probe.lastKeyAt = e.timeStamp), true);
    new MutationObserver(() => {
      const checking = document.querySelector('[role="dialog"][aria-label="Memeriksa kartu"]');
      if (checking && checking !== probe.dim && checking.textContent) {
        probe.dim = checking;
        probe.dimmed++;
      }
      const dialog = document.querySelector('[role="dialog"][aria-label="Hasil verifikasi kartu"]');
      if (!dialog || dialog === probe.shown) return;
      probe.shown = dialog;
      const keyAt = probe.lastKeyAt;
      requestAnimationFrame(() => setTimeout(() => probe.samples.push(performance.now() - keyAt), 0));
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });

  const run = await scanRun(1, SCANS);
  expect(run.samples).toHaveLength(SCANS);
  // Every scan was decided by the station.
  expect(await station!.invoke("get_audit_counts")).toMatchObject({ ok: true, value: { total: SCANS + roundTrips.length } });
  console.log(scanFigure(`last key to painted decision dialog (${PARTICIPANTS.toLocaleString("en")} participants, roster shown)`, run));
  const trips = [...roundTrips].sort((a, b) => a - b);
  const dimmed = await page.evaluate(() => (window as unknown as { scanProbe: { dimmed: number } }).scanProbe.dimmed);
  console.log(
    `  the evaluation's round trip alone from the idle page: p50 ${percentile(trips, 50).toFixed(1)} ms, p99 ${percentile(trips, 99).toFixed(1)} ms ` +
      `over ${trips.length}; the checking overlay dimmed the window in ${dimmed} of ${SCANS} scans`,
  );

  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Hasil verifikasi kartu" }).waitFor({ state: "detached" });
});

it("last key of a burst to the painted decision dialog, 200 scans while the station runs revision passes", async () => {
  // The page's long tasks from here on, where the engine reports them.
  const reported = await page.evaluate(() => {
    const tasks: number[] = [];
    (window as unknown as { longTasks: number[] }).longTasks = tasks;
    if (!(PerformanceObserver.supportedEntryTypes ?? []).includes("longtask")) return false;
    new PerformanceObserver((list) => list.getEntries().forEach((e) => tasks.push(e.duration))).observe({ type: "longtask" });
    return true;
  });
  let scanning = true;
  let passes = 0;
  let activated = 0;
  let started!: () => void;
  const firstPass = new Promise<void>((resolve) => (started = resolve));
  const passing = (async () => {
    try {
      for (let revision = 2; scanning; revision++) {
        await home!.publish(EVENT, `rev-${revision}`);
        const answer = station!.invoke("sync_now");
        started();
        const pass = await answer;
        passes++;
        if (pass.ok && (pass.value as { activated?: boolean }).activated) activated++;
      }
    } finally {
      started();
    }
  })();
  const first = SCANS + 100;
  const since = Date.now() / 1000;
  let run: Run;
  try {
    await firstPass;
    run = await scanRun(first, SCANS);
  } finally {
    scanning = false;
    await passing;
  }
  const { whole, other } = await decidedWhole(first, SCANS, since);
  const tasks = await page.evaluate(() => (window as unknown as { longTasks: number[] }).longTasks);
  const longest = tasks.length ? Math.max(...tasks) : 0;
  console.log(scanFigure(`the same while the station ran ${passes} revision passes (${activated} activated)`, run));
  console.log(
    `  bursts decided whole: ${whole} of ${SCANS} (${other} other decisions); target every one: ${whole === SCANS && other === 0 ? "met" : "MISSED"}` +
      (reported
        ? `; the page's longest task ${longest.toFixed(0)} ms (${tasks.filter((d) => d > TASK_TARGET_MS).length} over ${TASK_TARGET_MS} ms); target none over ${TASK_TARGET_MS} ms: ${longest <= TASK_TARGET_MS ? "met" : "MISSED"}`
        : ""),
  );
  expect(run.samples).toHaveLength(SCANS);
  expect(activated).toBeGreaterThan(0);

  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Hasil verifikasi kartu" }).waitFor({ state: "detached" });
});

it("roster scroll through all rows: longest frame", async () => {
  const figures = await page.evaluate(async () => {
    const table = document.querySelector("table")!;
    let scroller: HTMLElement | null = table.parentElement;
    while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
    if (!scroller) throw new Error("no scrolling container around the table");
    const box = scroller;

    const longFrames: number[] = [];
    let observer: PerformanceObserver | null = null;
    const types = PerformanceObserver.supportedEntryTypes ?? [];
    const kind = types.includes("long-animation-frame") ? "long-animation-frame" : types.includes("longtask") ? "longtask" : null;
    if (kind) {
      observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longFrames.push(e.duration)));
      observer.observe({ type: kind, buffered: false });
    }

    const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
    const run = async (positions: number[]) => {
      let last = await frame();
      let longest = 0;
      const deltas: number[] = [];
      for (const top of positions) {
        box.scrollTop = top;
        const now = await frame();
        deltas.push(now - last);
        longest = Math.max(longest, now - last);
        last = now;
      }
      // Two more frames: the last position's rows are drawn.
      for (let i = 0; i < 2; i++) {
        const now = await frame();
        longest = Math.max(longest, now - last);
        last = now;
      }
      deltas.sort((a, b) => a - b);
      return { frames: positions.length, longest, p50: deltas[Math.floor(deltas.length / 2)] };
    };

    const end = box.scrollHeight - box.clientHeight;
    const steps = 1500;
    const continuous = await run(Array.from({ length: steps + 1 }, (_, i) => Math.round((end * i) / steps)));
    // Jumps, as when the scroll bar is dragged: a fixed pseudo-random walk.
    let seed = 12345;
    const jumps = await run(
      Array.from({ length: 200 }, () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return Math.round((seed / 2147483648) * end);
      }),
    );
    box.scrollTop = 0;
    await frame();
    observer?.disconnect();
    const memory = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
    return {
      heapMb: memory ? memory.usedJSHeapSize / 1e6 : null,
      rows: document.querySelectorAll("tbody tr").length,
      scrollHeight: box.scrollHeight,
      continuous,
      jumps,
      kind,
      longestReported: longFrames.length ? Math.max(...longFrames) : 0,
      reportedOver50: longFrames.filter((d) => d > 50).length,
    };
  });

  const longest = Math.max(figures.continuous.longest, figures.jumps.longest);
  console.log(
    `roster scroll over ${PARTICIPANTS.toLocaleString("en")} rows (${figures.scrollHeight} px, ${figures.rows} rows in the DOM): ` +
      `continuous ${figures.continuous.frames} frames, longest ${figures.continuous.longest.toFixed(1)} ms (median ${figures.continuous.p50.toFixed(1)} ms); ` +
      `jumps ${figures.jumps.frames} frames, longest ${figures.jumps.longest.toFixed(1)} ms (median ${figures.jumps.p50.toFixed(1)} ms)` +
      (figures.heapMb !== null ? `; the page's JavaScript heap ${figures.heapMb.toFixed(1)} MB` : "") +
      (figures.kind ? `; ${figures.kind} entries over 50 ms: ${figures.reportedOver50}, longest ${figures.longestReported.toFixed(1)} ms` : "") +
      `; target no frame over ${FRAME_TARGET_MS} ms: ${longest <= FRAME_TARGET_MS ? "met" : "MISSED"}`,
  );
});
