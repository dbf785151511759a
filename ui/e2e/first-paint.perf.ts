// The UI's figures, each printed beside its target:
//   - the page's script, brotli-compressed as the executable embeds it
//     (target: at most 150 KiB);
//   - a station with the 100,000-participant snapshot in its clone, from
//     the process's start to the first painted frame of the console in
//     Chromium (target: at most 2 s), median of three starts.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { afterAll, beforeAll, it } from "vitest";
import { openBrowser, type Browser } from "./browser";
import { RunningStation, StationHome } from "./station";

const SCRIPT_TARGET_KIB = 150;
const PAINT_TARGET_MS = 2000;
const PARTICIPANTS = 100_000;

let browser: Browser;
beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
});

it("page script size", () => {
  const assets = fileURLToPath(new URL("../dist/assets", import.meta.url));
  for (const file of readdirSync(assets).filter((f) => f.endsWith(".js"))) {
    const plain = readFileSync(join(assets, file));
    const packed = brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    console.log(
      `page script ${file}: ${(packed.length / 1024).toFixed(1)} KiB brotli (${(plain.length / 1024).toFixed(1)} KiB plain); ` +
        `target <= ${SCRIPT_TARGET_KIB} KiB: ${packed.length <= SCRIPT_TARGET_KIB * 1024 ? "met" : "MISSED"}`,
    );
  }
});

it("process start to the first painted console frame, 100,000 participants", async () => {
  const home = new StationHome();
  const made = performance.now();
  const fixture = home.fixture({ participants: PARTICIPANTS, seed: true });
  console.log(`fixture: ${PARTICIPANTS} participants at gate ${fixture.gate}, written in ${((performance.now() - made) / 1000).toFixed(1)} s`);
  const runs: { total: number; served: number }[] = [];
  try {
    for (let run = 0; run < 3; run++) {
      const page = await browser.context.newPage();
      const station = await RunningStation.start(home, 120_000);
      const served = performance.now() - station.startedAt;
      try {
        const status = await station.invoke("get_sync_status");
        if (!status.ok || (status.value as { scanner_state: string }).scanner_state !== "active") {
          console.log("first painted console frame: n/a (no active snapshot after start-up in this build)");
          return;
        }
        await page.goto(station.operatorUrl);
        await page.getByLabel("Pembaca kartu").waitFor({ state: "attached", timeout: 60_000 });
        await page.getByRole("heading", { level: 1 }).waitFor();
        // Two animation frames: the console's first frame has been painted.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        runs.push({ total: performance.now() - station.startedAt, served });
      } finally {
        await station.stop();
        await page.close();
      }
    }
  } finally {
    home.remove();
  }
  runs.sort((a, b) => a.total - b.total);
  const median = runs[1];
  console.log(
    `start to first painted console frame: ${median.total.toFixed(0)} ms median of ${runs.map((r) => r.total.toFixed(0)).join(", ")} ` +
      `(operator line after ${median.served.toFixed(0)} ms); target <= ${PAINT_TARGET_MS} ms: ${median.total <= PAINT_TARGET_MS ? "met" : "MISSED"}`,
  );
});
