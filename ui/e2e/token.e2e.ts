// The run's token stays with the station: the page keeps it in its tab and
// sends it only as a header of its own requests, so another local web
// server the operator's browser visits (another port of 127.0.0.1, to which
// browsers send the same cookies) never receives it, not even from a
// session cookie an earlier version left in the browser.

import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, readCard, type Browser } from "./browser";
import { RunningStation, StationHome } from "./station";

let browser: Browser;
beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
});

interface Seen {
  url: string;
  headers: IncomingHttpHeaders;
}

/** A local web server on a free port that records every request and serves a page asking for more. */
async function otherServer(): Promise<{ server: Server; origin: string; seen: Seen[] }> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url ?? "", headers: req.headers });
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end('<!doctype html><title>lain</title><img src="/pixel.png"><script>fetch("/api", { credentials: "include" })</script>');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, seen };
}

/** Opens the other server's page in a tab of its own and waits until its script's request arrived. */
async function visit(origin: string, seen: Seen[]): Promise<void> {
  const before = seen.filter((r) => r.url === "/api").length;
  const tab = await browser.context.newPage();
  await tab.goto(`${origin}/`);
  await expect.poll(() => seen.filter((r) => r.url === "/api").length, { timeout: 30_000 }).toBe(before + 1);
  await tab.close();
}

const gateHeading = (page: Page) => page.getByRole("heading", { level: 1, name: /gerbang utama/i });

it("no request to another local port carries the token; reload and a second tab keep working", async () => {
  const home = new StationHome();
  const fixture = home.fixture({ seed: true });
  const station = await RunningStation.start(home);
  const other = await otherServer();
  try {
    // An earlier version kept the token in this cookie.
    await browser.context.addCookies([
      { name: `gate_session_${station.port}`, value: station.token, url: `${station.origin}/`, httpOnly: true, sameSite: "Strict" },
    ]);
    const page = await browser.context.newPage();
    const stream = page.waitForResponse((r) => new URL(r.url()).pathname === "/events");
    await page.goto(station.operatorUrl);
    await gateHeading(page).waitFor();
    expect(page.url()).toBe(`${station.origin}/`);
    const events = await stream;
    expect(events.status()).toBe(200);
    expect((await events.request().allHeaders())["authorization"]).toBe(`Bearer ${station.token}`);
    await visit(other.origin, other.seen);

    // A reload finds the token in the tab, and the page still decides a card.
    await page.reload();
    await gateHeading(page).waitFor();
    await readCard(page, fixture.card);
    await page.getByText(fixture.name).first().waitFor();

    // A second tab from the printed address.
    const second = await browser.context.newPage();
    await second.goto(station.operatorUrl);
    await gateHeading(second).waitFor();
    await visit(other.origin, other.seen);

    expect(other.seen.length).toBeGreaterThanOrEqual(4);
    for (const request of other.seen) {
      expect(JSON.stringify(request)).not.toContain(station.token);
      expect(request.headers.cookie ?? "").not.toContain("gate_session_");
    }
    await second.close();
    await page.close();
    expect(await station.stop()).toBe(0);
  } finally {
    station.kill();
    other.server.close();
    home.remove();
  }
});
