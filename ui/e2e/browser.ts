// Debian's Chromium driven by playwright-core (no browser is downloaded),
// headless, with a fresh profile and no network of its own.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function openBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "gate-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.GATE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A page that may reach `origin` and nothing else; what else it asked for is recorded. */
export async function originPage(browser: Browser, origin: string): Promise<{ page: Page; foreign: string[] }> {
  const page = await browser.context.newPage();
  const foreign: string[] = [];
  await page.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin) return route.continue();
    foreign.push(url.href);
    return route.abort("internetdisconnected");
  });
  return { page, foreign };
}

/**
 * A card reader's burst: the characters, then Enter unless `terminator` is
 * null, sent to the focused element as one train of key events.
 *
 * A reader types a whole burst within a few milliseconds; a loaded test
 * machine must not stretch it into what the scanner takes for a person
 * typing. So the keys carry the times they were pressed (2 ms apart, all in
 * the past when they arrive), and the page's main thread is held in a
 * synchronous request while the browser queues them: once the browser has
 * taken every key, the request is answered and the page handles the whole
 * queued burst at once, before any of its timers can run between two keys.
 * (Playwright's `type` waits for each key's round trip, which a busy machine
 * spreads over seconds.)
 */
/** A key event as the DevTools protocol's Input.dispatchKeyEvent takes it. */
interface KeyEvent {
  type: "keyDown" | "keyUp";
  key: string;
  code?: string;
  text?: string;
  unmodifiedText?: string;
  windowsVirtualKeyCode?: number;
  nativeVirtualKeyCode?: number;
}

/** The key events of a burst: each character's down and up, then Enter's unless `terminator` is null. */
function keyTrain(text: string, terminator: "Enter" | null): KeyEvent[] {
  const train: KeyEvent[] = [];
  for (const ch of text) {
    train.push({ type: "keyDown", key: ch, text: ch, unmodifiedText: ch });
    train.push({ type: "keyUp", key: ch });
  }
  if (terminator === "Enter") {
    const enter = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
    train.push({ type: "keyDown", ...enter, text: "\r", unmodifiedText: "\r" });
    train.push({ type: "keyUp", ...enter });
  }
  return train;
}

export async function typeBurst(page: Page, text: string, terminator: "Enter" | null = "Enter"): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  const hold = `${new URL(page.url()).origin}/__e2e-hold-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  let held!: () => void;
  const holding = new Promise<void>((resolve) => (held = resolve));
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  await page.route(hold, async (route) => {
    held();
    await released;
    await route.fulfill({ status: 204 });
  });
  try {
    const blocked = page.evaluate((url) => {
      const request = new XMLHttpRequest();
      request.open("GET", url, false);
      request.send();
    }, hold);
    await holding;

    const trains = keyTrain(text, terminator);
    const pressed = Date.now() / 1000 - 0.002 * trains.length;
    const sent = trains.map((event, i) => cdp.send("Input.dispatchKeyEvent", { ...event, timestamp: pressed + 0.002 * i }));
    // The browser handles a session's commands in order: once it answers
    // this one, it has passed every key on to the page.
    await cdp.send("Browser.getVersion");
    release();
    await blocked;
    await Promise.all(sent);
  } finally {
    release();
    await page.unroute(hold);
    await cdp.detach();
  }
}

/**
 * A reader's burst as a reader types it into an idle page: the key events
 * one after another, each stamped when the browser takes it, with nothing
 * of the test harness between them and the page. For benchmarks on a quiet
 * machine, where the page's own time from the last key is the figure; tests
 * use `typeBurst`, which a loaded machine cannot stretch.
 */
export async function typeBurstAsReader(page: Page, text: string): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await Promise.all(keyTrain(text, "Enter").map((event) => cdp.send("Input.dispatchKeyEvent", event)));
  } finally {
    await cdp.detach();
  }
}

/**
 * Keys typed at given times: the key events of `text` (then Enter unless
 * `terminator` is null), each keyDown and its keyUp stamped `typedAt(i)`
 * (milliseconds since the epoch) for the i-th key, Enter counted, all sent
 * to the browser at once without waiting for the page. How the page hands
 * them over (late, spread out) is up to the page.
 */
export async function typeStamped(
  page: Page,
  text: string,
  typedAt: (i: number) => number,
  terminator: "Enter" | null = "Enter",
): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const train = keyTrain(text, terminator);
    await Promise.all(
      train.map((event, k) => cdp.send("Input.dispatchKeyEvent", { ...event, timestamp: typedAt(Math.floor(k / 2)) / 1000 })),
    );
  } finally {
    await cdp.detach();
  }
}

/** Resolves once the console's card-reader input holds the keyboard focus. */
export async function scannerFocused(page: Page): Promise<void> {
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Pembaca kartu", null, {
    timeout: 15_000,
    polling: 20,
  });
}

/**
 * A card presented at the gate: waits until the console's card-reader input
 * holds the keyboard focus (it takes it back within a moment after a dialog
 * closes, long before a person presents the next card), then types the
 * card's burst.
 */
export async function readCard(page: Page, token: string): Promise<void> {
  await scannerFocused(page);
  await typeBurst(page, token);
}
