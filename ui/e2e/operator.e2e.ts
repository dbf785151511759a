// The operator UI end to end: Debian's Chromium against a real
// `gate-station --headless` serving the embedded page over loopback, with a
// fixture repository reached over file://.

import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, originPage, readCard, type Browser } from "./browser";
import { RunningStation, StationHome } from "./station";

let browser: Browser;
let home: StationHome | null = null;
let station: RunningStation | null = null;

beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  station?.kill();
  home?.remove();
  station = null;
  home = null;
});

async function startStation(prepare?: (h: StationHome) => void): Promise<RunningStation> {
  home = new StationHome();
  prepare?.(home);
  station = await RunningStation.start(home);
  return station;
}

const stationPage = (s: RunningStation) => originPage(browser, s.origin);

const notReady = (page: Page) => page.getByRole("heading", { name: "Gate belum siap" });
const scannerInput = (page: Page) => page.getByLabel("Pembaca kartu");

describe("operator UI on a headless station", () => {
  it("an unprovisioned station shows 'Gate belum siap', with its fonts and nothing from outside", async () => {
    const s = await startStation();
    const { page, foreign } = await stationPage(s);
    await page.goto(s.operatorUrl);
    await notReady(page).waitFor();
    // The token left the address bar.
    expect(page.url()).toBe(`${s.origin}/`);
    await expect(page.getByText("Mesin ini belum dikonfigurasi", { exact: false }).isVisible()).resolves.toBe(true);

    // The bundled faces load from the station itself.
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = async (font: string) => (await document.fonts.load(font)).map((f) => f.status);
      return { sora: await loaded("600 30px Sora"), inter: await loaded("400 16px Inter") };
    });
    expect(faces).toEqual({ sora: ["loaded"], inter: ["loaded"] });
    const heading = await notReady(page).evaluate((el) => getComputedStyle(el).fontFamily);
    expect(heading.startsWith("Sora")).toBe(true);
    expect(foreign).toEqual([]);

    expect(await s.stop()).toBe(0);
    await page.close();
  });

  it("a path outside the asset table gives the page; a facility outside the capability is refused", async () => {
    const s = await startStation();
    const { page } = await stationPage(s);
    await page.goto(s.operatorUrl);
    await notReady(page).waitFor();

    const response = await page.goto(`${s.origin}/pengaturan/tidak-ada`);
    expect(response?.status()).toBe(200);
    expect(response?.headers()["content-type"]).toBe("text/html; charset=utf-8");
    await notReady(page).waitFor();

    const answers = await page.evaluate(async () => {
      const call = async (cmd: string, args: object) =>
        (
          await fetch("/ipc", {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("gate-station-token")}` },
            body: JSON.stringify({ cmd, args }),
          })
        ).json();
      return {
        close: await call("plugin:window|close", { label: "main" }),
        fullscreen: await call("plugin:window|is_fullscreen", { label: "main" }),
      };
    });
    expect(answers.close).toEqual({ ok: false, error: "Command plugin:window|close not allowed by ACL" });
    expect(answers.fullscreen).toEqual({ ok: true, value: false });
    expect(await s.stop()).toBe(0);
    await page.close();
  });

  it("a provisioned station with an active snapshot shows the console and decides a card", async () => {
    let card = "";
    let name = "";
    const s = await startStation((h) => ({ card, name } = h.fixture({ seed: true })));
    const status = await s.invoke("get_sync_status");
    expect(status).toMatchObject({ ok: true, value: { scanner_state: "active" } });
    const { page } = await stationPage(s);
    await page.goto(s.operatorUrl);
    await scannerInput(page).waitFor({ state: "attached" });
    await page.getByRole("heading", { level: 1, name: /gerbang utama/i }).waitFor();

    // A reader types the card as a fast burst ended by Enter.
    await readCard(page, card);
    await page.getByText(name).first().waitFor();
    expect(await s.stop()).toBe(0);
    await page.close();
  });

  it("a status event replaces 'Gate belum siap' by the console without a reload", async () => {
    // A provisioned gate whose first sync has not succeeded: its repository
    // is not there yet.
    let fixture = { origin: "" };
    const later = () => join(home!.dir, "later.git");
    const s = await startStation((h) => {
      fixture = h.fixture();
      mkdirSync(h.syncDir, { recursive: true });
      writeFileSync(
        join(h.syncDir, "config.json"),
        JSON.stringify({ repositoryUrl: `file://${join(h.dir, "later.git")}`, repositoryMirrors: [], gateId: "G1", telemetryEnabled: false, attendanceSyncEnabled: false }),
      );
    });
    const first = await s.invoke("sync_now");
    expect(first).toMatchObject({ ok: true, value: { success: false } });
    const { page } = await stationPage(s);
    await page.goto(s.operatorUrl);
    await notReady(page).waitFor();
    await page.evaluate(() => ((window as unknown as { sameDocument: boolean }).sameDocument = true));

    // The repository arrives; the next pass activates and its status event
    // brings the console.
    renameSync(new URL(fixture.origin).pathname, later());
    const pass = await s.invoke("sync_now");
    expect(pass.ok).toBe(true);
    await scannerInput(page).waitFor({ state: "attached", timeout: 60_000 });
    expect(await page.evaluate(() => (window as unknown as { sameDocument?: boolean }).sameDocument)).toBe(true);
    expect(await s.stop()).toBe(0);
    await page.close();
  });
});
