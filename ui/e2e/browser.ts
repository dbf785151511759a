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
 * null, sent to the focused element as one train of key events. The events
 * are all handed to the browser before the first is answered, as a reader
 * types them, so a busy test machine cannot open gaps inside the burst that
 * the scanner would take for a person typing (Playwright's `type` waits for
 * each key's round trip).
 */
export async function typeBurst(page: Page, text: string, terminator: "Enter" | null = "Enter"): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const sent: Promise<unknown>[] = [];
    type KeyEvent = Parameters<typeof cdp.send<"Input.dispatchKeyEvent">>[1];
    const key = (params: KeyEvent) => sent.push(cdp.send("Input.dispatchKeyEvent", params));
    for (const ch of text) {
      key({ type: "keyDown", key: ch, text: ch, unmodifiedText: ch });
      key({ type: "keyUp", key: ch });
    }
    if (terminator === "Enter") {
      const enter = { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
      key({ type: "keyDown", ...enter, text: "\r", unmodifiedText: "\r" });
      key({ type: "keyUp", ...enter });
    }
    await Promise.all(sent);
  } finally {
    await cdp.detach();
  }
}

/**
 * A card presented at the gate: waits until the console's card-reader input
 * holds the keyboard focus (it takes it back within a moment after a dialog
 * closes, long before a person presents the next card), then types the
 * card's burst.
 */
export async function readCard(page: Page, token: string): Promise<void> {
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Pembaca kartu", null, {
    timeout: 15_000,
    polling: 20,
  });
  await typeBurst(page, token);
}
