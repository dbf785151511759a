// A reader's bursts in Chromium against a real headless station, while the
// page is held busy: a burst is judged on the times its keys were typed,
// never on when the page got to them, so it is decided whole (one decision,
// the card's holder), and keys typed by hand stay apart however late the
// page handles them.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, originPage, scannerFocused, typeStamped, type Browser } from "./browser";
import { endStationRun, RunningStation, StationHome } from "./station";

let browser: Browser;
let home: StationHome;
let station: RunningStation;
let page: Page;

beforeAll(async () => {
  browser = await openBrowser();
  home = new StationHome();
  home.fixture({ seed: true });
  station = await RunningStation.start(home);
  page = (await originPage(browser, station.origin)).page;
  await page.goto(station.operatorUrl);
  await page.getByLabel("Pembaca kartu").waitFor({ state: "attached" });
});
afterAll(async () => {
  await endStationRun(station, home, browser);
});

type Audit = { peserta_id: string | null; outcome: string };

async function audited(): Promise<{ total: number; latest: Audit | undefined }> {
  const counts = await station.invoke("get_audit_counts");
  const history = await station.invoke("query_history", { pesertaId: "P1" });
  if (!counts.ok || !history.ok) throw new Error("the station did not answer");
  return { total: (counts.value as { total: number }).total, latest: (history.value as Audit[])[0] };
}

/**
 * Holds the page's thread in a keydown listener that runs before the
 * console's own: `ms` on the `nth` key (1-based), or on every key when nth
 * is 0. Returns the routine that removes it.
 */
async function holdPage(nth: number, ms: number): Promise<() => Promise<void>> {
  await page.evaluate(
    ({ nth, ms }) => {
      let seen = 0;
      const hold = () => {
        seen++;
        if (nth !== 0 && seen !== nth) return;
        const until = performance.now() + ms;
        while (performance.now() < until) {
          // the page is busy
        }
      };
      (window as unknown as { __hold: () => void }).__hold = hold;
      window.addEventListener("keydown", hold, true);
    },
    { nth, ms },
  );
  return () => page.evaluate(() => window.removeEventListener("keydown", (window as unknown as { __hold: () => void }).__hold, true));
}

async function closeDecision() {
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Hasil verifikasi kartu" }).waitFor({ state: "detached" });
}

const CARD = "RFID-0001";
const decision = () => page.getByRole("dialog", { name: "Hasil verifikasi kartu" });

describe("a reader's burst on a busy page", () => {
  it.each([
    { name: "the page held 1.5 s on the burst's fifth key", nth: 5, ms: 1500, ahead: 0 },
    { name: "every key costs the page 150 ms, longer than the idle flush", nth: 0, ms: 150, ahead: 0 },
    { name: "stamped 150 ms ahead of the page's clock, every key costing 150 ms", nth: 0, ms: 150, ahead: 150 },
  ])("$name: decided whole, once", async ({ nth, ms, ahead }) => {
    const before = await audited();
    await scannerFocused(page);
    const release = await holdPage(nth, ms);
    try {
      // A reader types 3 ms a key.
      const start = Date.now() + ahead;
      await typeStamped(page, CARD, (i) => start + 3 * i);
      await decision().getByText("Ani Lestari").first().waitFor({ timeout: 60_000 });
    } finally {
      await release();
    }
    const after = await audited();
    expect(after.total).toBe(before.total + 1);
    expect(after.latest).toMatchObject({ peserta_id: "P1", outcome: "permit" });
    await closeDecision();
  });

  it("keys typed by hand, 200 ms apart, handled at once by a busy page, build no token", async () => {
    const before = await audited();
    await scannerFocused(page);
    const release = await holdPage(1, 1500);
    try {
      const start = Date.now();
      await typeStamped(page, "P1AB", (i) => start + 200 * i);
    } finally {
      await release();
    }
    // A card read after them is the one decision.
    await scannerFocused(page);
    const start = Date.now();
    await typeStamped(page, CARD, (i) => start + 3 * i);
    await decision().getByText("Ani Lestari").first().waitFor({ timeout: 60_000 });
    expect((await audited()).total).toBe(before.total + 1);
    await closeDecision();
  });
});
