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
