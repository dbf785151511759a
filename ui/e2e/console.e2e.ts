// The scan console end to end: Debian's Chromium against real headless
// stations holding the operator tests' event (gates G1 "Gerbang Utama",
// check-in and check-out, cards only, and G2 "Aula", check-in only, with QR;
// participants of several categories, two with a photo). One station per
// situation, shared by the cases of its block; what the screen shows is
// checked against what the station recorded, read back over /ipc.

import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openBrowser, originPage, readCard, typeBurst, type Browser } from "./browser";
import { RunningStation, StationHome } from "./station";

const ADMIN_PASSWORD = "kunci-gerbang-e2e";

let browser: Browser;
beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** A station started on a prepared home, its console page, and how to end both. */
async function openConsole(prepare: (h: StationHome) => void | Promise<void>, provisioned = true) {
  const home = new StationHome();
  let station: RunningStation | null = null;
  try {
    await prepare(home);
    station = await RunningStation.start(home);
    const { page } = await originPage(browser, station.origin);
    await page.goto(station.operatorUrl);
    if (provisioned) await page.getByLabel("Pembaca kartu").waitFor({ state: "attached" });
    else await page.getByRole("heading", { name: "Gate belum siap" }).waitFor();
    return { home, station, page };
  } catch (e) {
    station?.kill();
    home.remove();
    throw e;
  }
}

async function closeConsole(c: { home: StationHome; station: RunningStation; page: Page } | undefined) {
  if (!c) return;
  await c.page.close().catch(() => undefined);
  const status = await c.station.stop();
  c.home.remove();
  expect(status).toBe(0);
}

const decision = (page: Page) => page.getByRole("dialog", { name: "Hasil verifikasi kartu" });
const announced = (page: Page) => page.locator('[role="status"][aria-live="polite"]');
const autoSwitch = (page: Page) => page.getByRole("switch");

async function setAutoRecord(page: Page, on: boolean) {
  if ((await autoSwitch(page).getAttribute("aria-checked")) !== String(on)) await autoSwitch(page).click();
  await expect.poll(() => autoSwitch(page).getAttribute("aria-checked")).toBe(String(on));
}

async function waitClosed(page: Page) {
  await decision(page).waitFor({ state: "detached", timeout: 15_000 });
}

type Audit = { peserta_id: string | null; outcome: string; action: string; denial_code: string | null; timestamp: number };

async function history(s: RunningStation, pesertaId: string): Promise<Audit[]> {
  const r = await s.invoke("query_history", { pesertaId });
  if (!r.ok) throw new Error(r.error);
  return r.value as Audit[];
}

async function auditTotal(s: RunningStation): Promise<number> {
  const r = await s.invoke("get_audit_counts");
  if (!r.ok) throw new Error(r.error);
  return (r.value as { total: number }).total;
}

const badgeCode = (page: Page) => page.locator("span.font-mono", { hasText: /^S-\d\d$/ });

/** The status pill of the bottom-left corner: its code, note and tone. */
async function badge(page: Page) {
  const code = badgeCode(page);
  await code.waitFor();
  return code.locator("..").evaluate((el) => ({
    text: el.textContent,
    tone: el.className.includes("amber") ? "amber" : el.className.includes("red") ? "red" : el.className,
  }));
}

describe("a provisioned gate (G1, check-in and check-out, cards only)", () => {
  let c: Awaited<ReturnType<typeof openConsole>> | undefined;
  const page = () => c!.page;
  const station = () => c!.station;

  beforeAll(async () => {
    c = await openConsole((h) => {
      h.fixture({ varied: true, seed: true });
      h.extraEnv.GATE_ADMIN_PASSWORD_SHA256 = createHash("sha256").update(ADMIN_PASSWORD).digest("hex");
    });
    await page().getByRole("heading", { level: 1, name: "GERBANG UTAMA" }).waitFor();
  });
  afterAll(async () => closeConsole(c));
  beforeEach(async () => {
    // Whatever a failed case left open is closed first.
    for (let i = 0; i < 3 && (await page().getByRole("dialog").count()) > 0; i++) {
      await page().keyboard.press("Escape");
      await page().waitForTimeout(200);
    }
    // Decisions wait for the operator unless a case turns auto-record on.
    await setAutoRecord(page(), false);
  });

  it("the auto-record switch is stored and survives a reload", async () => {
    for (const on of [true, false]) {
      await setAutoRecord(page(), on);
      await page().reload();
      await page().getByLabel("Pembaca kartu").waitFor({ state: "attached" });
      await expect.poll(() => autoSwitch(page()).getAttribute("aria-checked")).toBe(String(on));
      await expect(autoSwitch(page()).textContent()).resolves.toBe(on ? "Auto ON" : "Auto OFF");
      expect(await page().evaluate(() => localStorage.getItem("gate-auto-record"))).toBe(on ? "1" : "0");
    }
  });

  const confirmations = [
    { how: "Enter", card: "RFID-0001", id: "P1", name: "Ani Lestari", category: "WILAYAH", photo: true },
    { how: "Space", card: "RFID-0002", id: "P2", name: "Budi Santoso", category: "CABANG", photo: true },
    { how: "the countdown", card: "RFID-0004", id: "P4", name: "Dedi Pratama", category: "PUSAT", photo: false },
  ];
  it.each(confirmations)("a card burst is decided and recorded by $how", async ({ how, card, id, name, category, photo }) => {
    const p = page();
    await setAutoRecord(p, how === "the countdown");
    await readCard(p, card);
    const d = decision(p);
    await d.getByText("AKSES PESERTA TERSEDIA").waitFor();
    await expect(d.getByText("Partisipan Gerbang Utama").isVisible()).resolves.toBe(true);
    await expect(d.getByText(category, { exact: true }).isVisible()).resolves.toBe(true);
    await expect(d.getByText(name, { exact: true }).isVisible()).resolves.toBe(true);
    await expect.poll(() => announced(p).textContent()).toBe(`Akses diterima: ${name}`);
    if (photo) {
      const img = d.getByRole("img", { name });
      await img.waitFor();
      await expect
        .poll(() => img.evaluate((el: HTMLImageElement) => ({ src: el.src.slice(0, 22), width: el.naturalWidth })))
        .toEqual({ src: "data:image/png;base64,", width: 1 });
    } else {
      await expect(d.getByText("Tidak Ada Foto").isVisible()).resolves.toBe(true);
    }
    // Decided but not yet recorded.
    expect((await history(station(), id))[0]).toMatchObject({ outcome: "permit", action: "none" });

    if (how === "the countdown") {
      await d.getByText("Otomatis Masuk dalam 3 detik — Spasi/Enter untuk langsung").waitFor();
      await d.getByText("Otomatis Masuk dalam 2 detik — Spasi/Enter untuk langsung").waitFor();
    } else {
      await d.getByText("Tekan Spasi atau Enter untuk Masuk").waitFor();
      await p.keyboard.press(how);
    }
    await d.getByText("Berhasil Masuk").waitFor();
    expect((await history(station(), id))[0]).toMatchObject({ peserta_id: id, outcome: "permit", action: "check_in" });
    // The success panel closes by itself and the table shows the arrival.
    await waitClosed(p);
    await expect.poll(() => announced(p).textContent()).toBe("Siap memindai");
    await p.getByRole("row").filter({ hasText: name }).getByText("Masuk", { exact: true }).waitFor();
  });

  it("a participant inside is offered and recorded the check-out", async () => {
    const p = page();
    await readCard(p, "RFID-0001");
    const d = decision(p);
    await d.getByText("PESERTA SIAP KELUAR").waitFor();
    await expect(d.getByText("1x MASUK").isVisible()).resolves.toBe(true);
    await d.getByText("Tekan Spasi atau Enter untuk Keluar").waitFor();
    await p.keyboard.press("Enter");
    await d.getByText("Berhasil Keluar").waitFor();
    expect((await history(station(), "P1")).slice(0, 2).map((a) => a.action)).toEqual(["check_out", "check_in"]);
    await waitClosed(p);
    await p.getByRole("row").filter({ hasText: "Ani Lestari" }).getByText("Keluar", { exact: true }).waitFor();
  });

  const denials = [
    {
      code: "E-OTHER-GATE",
      token: "RFID-0003",
      title: "TIDAK ADA AKSES",
      hint: "Kartu tidak berlaku di gate ini. Hubungi panitia bila perlu.",
      holder: { id: "P3", name: "Citra Dewi" },
      message: /^Akses ditolak: Kartu berlaku di: .*Aula.*\.$/,
      close: "Space",
    },
    {
      code: "E-NO-GATE-ACCESS",
      token: "QR-0003",
      title: "TIDAK ADA AKSES KE GATE",
      hint: "Kartu terdaftar, tetapi tidak diberi akses gate. Akses ditolak.",
      holder: { id: "P3", name: "Citra Dewi" },
      message: /^Akses ditolak: Kartu terikat pada peserta terdaftar, tetapi tidak diberi akses gate mana pun\.$/,
      close: "Enter",
    },
    {
      code: "E-QR-NOT-ACCEPTED",
      token: "QR-0001",
      title: "GATE INI PAKAI KARTU",
      hint: "Silakan tempelkan kartu Anda pada pembaca.",
      holder: null,
      message: /^Akses ditolak: Gate ini hanya menerima kartu\. Minta peserta menempelkan kartunya\.$/,
      close: "Enter",
    },
    {
      code: "E-NOT-AUTHORIZED",
      token: "TAMU-0099",
      title: "KARTU TIDAK TERDAFTAR",
      hint: "Hubungi panitia untuk mengaktifkan kartu Anda",
      holder: null,
      message: /^Akses ditolak: Kredensial tidak terdaftar pada ACL gate ini\.$/,
      close: "Enter",
    },
  ];
  it.each(denials)("a denial $code shows $title and closes by $close", async ({ code, token, title, hint, holder, message, close }) => {
    const p = page();
    const before = await auditTotal(station());
    await readCard(p, token);
    const d = decision(p);
    await d
      .getByText(title, { exact: true })
      .waitFor()
      .catch(async (e) => {
        throw new Error(`${e}\nshown: ${await p.locator("body").innerText()}`);
      });
    await expect(d.getByText(hint, { exact: true }).isVisible()).resolves.toBe(true);
    await expect.poll(() => announced(p).textContent()).toMatch(message);
    // Nothing to record: the only button is the way out.
    await expect(d.getByRole("button", { name: /^(Masuk|Keluar)$/ }).count()).resolves.toBe(0);
    if (holder) {
      await expect(d.getByText(holder.name, { exact: true }).isVisible()).resolves.toBe(true);
      expect((await history(station(), holder.id))[0]).toMatchObject({ outcome: "deny", action: "none", denial_code: code });
    }
    expect(await auditTotal(station())).toBe(before + 1);
    await p.keyboard.press(close);
    await waitClosed(p);
  });

  it("a burst read while a permit is shown replaces it unrecorded; the next card is decided", async () => {
    const p = page();
    await readCard(p, "RFID-0005");
    const d = decision(p);
    await d.getByText("Eka Putri", { exact: true }).waitFor();
    // A QR value with a blank inside: neither its Space nor its Enter touch the shown permit.
    await readCard(p, "TAMU 77");
    await d.getByText("KARTU TIDAK TERDAFTAR").waitFor();
    await readCard(p, "RFID-0007");
    await d.getByText("Gita Sari", { exact: true }).waitFor();
    await d.getByText("AKSES PESERTA TERSEDIA").waitFor();
    expect(await history(station(), "P5")).toEqual([expect.objectContaining({ outcome: "permit", action: "none" })]);
    expect(await history(station(), "P7")).toEqual([expect.objectContaining({ outcome: "permit", action: "none" })]);

    // The operator's own Enter, well after the burst, records the one shown.
    await p.waitForTimeout(300);
    await p.keyboard.press("Enter");
    await d.getByText("Berhasil Masuk").waitFor();
    expect(await history(station(), "P7")).toEqual([expect.objectContaining({ action: "check_in" })]);
    expect(await history(station(), "P5")).toEqual([expect.objectContaining({ action: "none" })]);
    await waitClosed(p);
  });

  it("with auto-record on, a card read during the countdown records the shown permit first; the same card twice is recorded once", async () => {
    const p = page();
    await setAutoRecord(p, true);
    const d = decision(p);
    await readCard(p, "RFID-0005");
    await d.getByText("Eka Putri", { exact: true }).waitFor();
    // The next holder's card (Gita Sari, inside: her check-out) while Eka Putri's countdown runs.
    await readCard(p, "RFID-0007");
    await d.getByText("Gita Sari", { exact: true }).waitFor();
    await d.getByText("Berhasil Keluar").waitFor();
    const [eka] = await history(station(), "P5");
    const [gita] = await history(station(), "P7");
    expect(eka).toMatchObject({ outcome: "permit", action: "check_in" });
    expect(gita).toMatchObject({ outcome: "permit", action: "check_out" });
    // Recorded in the order the holders passed: Eka Putri before Gita Sari was decided.
    const summary = await station().invoke("get_attendance_summary");
    if (!summary.ok) throw new Error(summary.error);
    const rows = summary.value as { pesertaId: string; checkinAt: number | null }[];
    const ekaIn = rows.find((r) => r.pesertaId === "P5")?.checkinAt;
    expect(ekaIn).toEqual(expect.any(Number));
    expect(ekaIn!).toBeLessThanOrEqual(gita.timestamp);
    await waitClosed(p);

    // A reader that reports one tap twice: one decision, one check-out.
    const before = await auditTotal(station());
    await readCard(p, "RFID-0005");
    await d.getByText("PESERTA SIAP KELUAR").waitFor();
    await readCard(p, "RFID-0005");
    await d.getByText("Berhasil Keluar").waitFor();
    await waitClosed(p);
    expect(await auditTotal(station())).toBe(before + 1);
    expect((await history(station(), "P5")).slice(0, 2).map((a) => a.action)).toEqual(["check_out", "check_in"]);
  });

  it("the history dialog lists a participant's scans, newest first, and holds the reader off", async () => {
    const p = page();
    const rows = await history(station(), "P1");
    await p.getByRole("row").filter({ hasText: "Ani Lestari" }).getByRole("button", { name: "Ani Lestari" }).click();
    const h = p.getByRole("dialog", { name: "Riwayat Ani Lestari" });
    await h.getByText("Riwayat Gate").waitFor();
    await expect.poll(() => h.locator("li").count()).toBe(rows.length);
    const chips = await h.locator("li").evaluateAll((items) => items.map((li) => li.textContent ?? ""));
    expect(chips[0]).toContain("Keluar");
    expect(chips[1]).toContain("Masuk");
    // The QR code refused at this card-only gate carried no participant; the rows are P1's own.
    expect(rows.map((r) => r.peserta_id)).toEqual(rows.map(() => "P1"));

    // While it is open a card read is ignored (a burst without terminator:
    // an Enter would press the dialog's focused close button).
    const before = await auditTotal(station());
    await typeBurst(p, "RFID-0002", null);
    await p.waitForTimeout(500);
    await expect(decision(p).count()).resolves.toBe(0);
    expect(await auditTotal(station())).toBe(before);

    await p.keyboard.press("Escape");
    await h.waitFor({ state: "detached" });
  });

  it("the administrator prompt refuses a wrong password and opens the log for the right one; the shown permit stays unrecorded", async () => {
    const p = page();
    await readCard(p, "RFID-0004");
    const d = decision(p);
    await d.getByText("PESERTA SIAP KELUAR").waitFor();

    const prompt = p.getByRole("dialog", { name: "Log Diagnostik" }).filter({ has: p.getByPlaceholder("Password") });
    // A click on the prompt's text leaves the focus on the page; Escape still
    // closes the prompt, and only the prompt.
    await p.keyboard.press("Control+Shift+L");
    await prompt.getByText("Masukkan password administrator untuk melanjutkan.").click();
    await expect.poll(() => p.evaluate(() => document.activeElement === document.body)).toBe(true);
    await p.keyboard.press("Escape");
    await prompt.waitFor({ state: "detached" });
    await expect(d.getByText("PESERTA SIAP KELUAR").isVisible()).resolves.toBe(true);

    await p.keyboard.press("Control+Shift+L");
    await prompt.getByText("Masukkan password administrator untuk melanjutkan.").waitFor();
    const field = prompt.getByPlaceholder("Password");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.pressSequentially("salah-sekali");
    await field.press("Enter");
    await prompt.getByText("Password salah.").waitFor();
    await expect(field.inputValue()).resolves.toBe("");
    // Enter in the password field neither recorded nor closed the decision below.
    await expect(d.getByText("PESERTA SIAP KELUAR").isVisible()).resolves.toBe(true);
    expect((await history(station(), "P4"))[0]).toMatchObject({ action: "none" });

    await field.pressSequentially(ADMIN_PASSWORD);
    await prompt.getByRole("button", { name: "Buka log" }).click();
    await prompt.waitFor({ state: "detached" });
    const viewer = p.getByRole("dialog", { name: "Log Diagnostik" });
    await viewer.waitFor();
    await p.keyboard.press("Control+Shift+L");
    await viewer.waitFor({ state: "detached" });

    expect((await history(station(), "P4"))[0]).toMatchObject({ action: "none" });
    await p.keyboard.press("Escape");
    await waitClosed(p);
    expect((await history(station(), "P4"))[0]).toMatchObject({ action: "none" });
  });

  it("export writes the two CSV files, shows where, and hands the keyboard back to the reader", async () => {
    const p = page();
    const decisions = await auditTotal(station());
    await p.getByRole("button", { name: "Export rekap kehadiran ke CSV" }).click();
    const dialog = p.getByRole("dialog", { name: "Rekap tersimpan" });
    const sentence = await dialog.getByText(/peserta dan \d+ baris pemindaian tersimpan sebagai dua berkas CSV\./).textContent();
    const [, summaryRows, scansRows] = /^(\d+) peserta dan (\d+) baris pemindaian/.exec(sentence ?? "")!.map(Number);
    const paths = await dialog.locator("dd").allTextContents();
    expect(paths).toHaveLength(2);
    const desktop = join(c!.home.dir, "home", "Desktop");
    const lines = (file: string) => readFileSync(file, "utf8").split(/\r?\n/).filter((l) => l.length > 0).length;
    const [summaryPath, scansPath] = paths;
    expect(summaryPath.startsWith(desktop)).toBe(true);
    expect(scansPath.startsWith(desktop)).toBe(true);
    expect(lines(summaryPath) - 1).toBe(summaryRows);
    expect(lines(scansPath) - 1).toBe(scansRows);
    // One scan line per decision; one recap line for each of Ani, Budi,
    // Citra, Dedi, Eka and Gita (cards without a holder only in the scans).
    expect(scansRows).toBe(decisions);
    expect(summaryRows).toBe(6);
    await expect.poll(() => announced(p).textContent()).toBe(`Rekap tersimpan: ${summaryRows} peserta, ${scansRows} baris scan.`);

    await dialog.getByRole("button", { name: "Tutup" }).click();
    await dialog.waitFor({ state: "detached" });
    await readCard(p, "RFID-0002");
    await decision(p).getByText("Budi Santoso", { exact: true }).waitFor();
    await p.keyboard.press("Escape");
    await waitClosed(p);
  });

  it("git failures turn the badge amber S-02 while the gate keeps deciding", async () => {
    const p = page();
    // A healthy gate shows no badge.
    await expect(badgeCode(p).count()).resolves.toBe(0);
    const origin = join(c!.home.dir, "fixture", "origin.git");
    renameSync(origin, `${origin}.away`);
    const pass = await station().invoke("sync_now");
    expect(pass).toMatchObject({ ok: true, value: { success: false, error_category: "git" } });
    await expect.poll(async () => (await badge(p)).text).toBe("S-02");
    expect((await badge(p)).tone).toBe("amber");
    const chip = p.getByRole("group").filter({ hasText: "Perlu perhatian" });
    await expect.poll(() => chip.getAttribute("aria-label")).toContain("1 sinkronisasi gagal berturut-turut.");
    await readCard(p, "RFID-0002");
    await decision(p).getByText("PESERTA SIAP KELUAR").waitFor();
    await p.keyboard.press("Escape");
    await waitClosed(p);
  });
});

describe("an unprovisioned gate", () => {
  let c: Awaited<ReturnType<typeof openConsole>> | undefined;
  beforeAll(async () => {
    // A stick with a repository on it, so that the disk banner shows too.
    c = await openConsole((h) => {
      h.fixture();
      mkdirSync(join(h.dir, "drive"));
      renameSync(join(h.dir, "fixture", "origin.git"), join(h.dir, "drive", "access-sync.git"));
      h.extraEnv.GATE_EXTRA_DRIVE_ROOTS = join(h.dir, "drive");
    }, false);
  });
  afterAll(async () => closeConsole(c));

  it("continuing to the console shows S-01 'belum diprovisioning' and refuses every card as not ready", async () => {
    const p = c!.page;
    await p.getByRole("button", { name: "Lanjut ke konsol tanpa menyiapkan" }).click();
    await p.getByRole("heading", { level: 1, name: "GATE" }).waitFor();
    expect(await badge(p)).toEqual({ text: "S-01· belum diprovisioning", tone: "red" });
    // The pill sits beside the disk banner, not over its text; alone it is back in the corner.
    const pill = badgeCode(p).locator("..");
    const banner = p.getByRole("region", { name: "Disk sinkronisasi" });
    await banner.waitFor();
    const [a, b] = [(await pill.boundingBox())!, (await banner.boundingBox())!];
    expect(a.x + a.width).toBeLessThanOrEqual(b.x);
    expect(a.y + a.height).toBeGreaterThan(b.y);
    await banner.getByRole("button", { name: "Abaikan" }).click();
    await banner.waitFor({ state: "detached" });
    const corner = (await pill.boundingBox())!;
    expect([corner.x, p.viewportSize()!.height - corner.y - corner.height]).toEqual([20, 20]);
    await readCard(p, "RFID-0001");
    const d = decision(p);
    await d.getByText("DATA BELUM SIAP", { exact: true }).waitFor();
    await expect(d.getByText("Gate belum menerima data terverifikasi. Hubungi panitia.").isVisible()).resolves.toBe(true);
    await p.keyboard.press("Enter");
    await waitClosed(p);
  });
});

describe("a gate running on a snapshot copied from a disk (G2, check-in only)", () => {
  let c: Awaited<ReturnType<typeof openConsole>> | undefined;
  let holder: ChildProcess | undefined;

  beforeAll(async () => {
    c = await openConsole(async (h) => {
      h.fixture({ varied: true, seed: true, gate: "G2", fromDisk: true });
      // sync.lock held elsewhere: every pass steps aside without counting a
      // failure, so the station stays as the copy left it (never synced).
      const lock = join(h.syncDir, "sync.lock");
      holder = spawn("bash", ["-c", 'exec 9>>"$1"; flock -n 9 && echo locked && exec sleep 600', "hold", lock], {
        stdio: ["ignore", "pipe", "inherit"],
      });
      await new Promise<void>((resolve, reject) => {
        holder!.stdout!.once("data", () => resolve());
        holder!.once("exit", () => reject(new Error(`${lock} could not be taken`)));
      });
    }).catch((e) => {
      holder?.kill("SIGKILL");
      throw e;
    });
  });
  afterAll(async () => {
    try {
      await closeConsole(c);
    } finally {
      holder?.kill("SIGKILL");
    }
  });

  it("shows 'Dari disk', S-30 in amber, and records check-ins only", async () => {
    const p = c!.page;
    const s = c!.station;
    expect(await s.invoke("get_sync_status")).toMatchObject({
      ok: true,
      value: { scanner_state: "active", active_from_disk: true, last_success_at: null, consecutive_failures: 0, stale: true },
    });
    await p.getByRole("heading", { level: 1, name: "AULA" }).waitFor();
    await expect(p.getByText("Masuk saja", { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText("Kartu + QR", { exact: true }).isVisible()).resolves.toBe(true);
    const chip = p.getByRole("group").filter({ hasText: "Dari disk" });
    expect((await chip.getAttribute("aria-label"))?.split("\n")[0]).toBe("Perlu perhatian");
    expect(await p.getByLabel(/^Sinkronisasi terakhir gagal atau data sudah kedaluwarsa\./).count()).toBeGreaterThan(0);
    expect(await badge(p)).toEqual({ text: "S-30", tone: "amber" });

    // At a check-in-only gate a second arrival is a check-in again, never a check-out.
    for (const times of [0, 1]) {
      await readCard(p, "RFID-0003");
      const d = decision(p);
      await d.getByText("AKSES PESERTA TERSEDIA").waitFor();
      await expect(d.getByText("1x MASUK").count()).resolves.toBe(times);
      await d.getByText("Tekan Spasi atau Enter untuk Masuk").waitFor();
      await p.keyboard.press("Enter");
      await d.getByText("Berhasil Masuk").waitFor();
      await waitClosed(p);
    }
    expect((await history(s, "P3")).map((a) => a.action)).toEqual(["check_in", "check_in"]);
  });
});

describe("a gate taking cards and QR codes (G1, check-in and check-out), auto-record on", () => {
  let c: Awaited<ReturnType<typeof openConsole>> | undefined;

  beforeAll(async () => {
    c = await openConsole((h) => void h.fixture({ seed: true }));
  });
  afterAll(async () => closeConsole(c));

  it("one person's card, then their QR code during the countdown, is one check-in; another person's QR code is decided after the shown permit", async () => {
    const p = c!.page;
    const s = c!.station;
    const d = decision(p);
    await setAutoRecord(p, true);
    const before = await auditTotal(s);

    // Ani Lestari's card; a second later, during its countdown, her QR code.
    await readCard(p, "RFID-0001");
    await d.getByText("Ani Lestari", { exact: true }).waitFor();
    await d.getByText("Otomatis Masuk dalam 2 detik — Spasi/Enter untuk langsung").waitFor();
    await readCard(p, "QR-0001");
    await d.getByText("Berhasil Masuk").waitFor();
    await waitClosed(p);
    // One decision, one check-in, and no check-out counted down after it.
    expect(await auditTotal(s)).toBe(before + 1);
    expect(await history(s, "P1")).toEqual([expect.objectContaining({ outcome: "permit", action: "check_in" })]);
    await expect.poll(() => announced(p).textContent()).toBe("Siap memindai");
    await expect(d.count()).resolves.toBe(0);

    // Budi Santoso's card, and during its countdown Ani Lestari's QR code:
    // his check-in first, then her decision (she is inside: a check-out).
    await readCard(p, "RFID-0002");
    await d.getByText("Budi Santoso", { exact: true }).waitFor();
    await readCard(p, "QR-0001");
    await d.getByText("PESERTA SIAP KELUAR").waitFor();
    await d.getByText("Berhasil Keluar").waitFor();
    await waitClosed(p);
    const [budi] = await history(s, "P2");
    const [aniOut, aniIn] = await history(s, "P1");
    expect(budi).toMatchObject({ outcome: "permit", action: "check_in" });
    expect(aniIn).toMatchObject({ action: "check_in" });
    expect(aniOut).toMatchObject({ outcome: "permit", action: "check_out" });
    const summary = await s.invoke("get_attendance_summary", { pesertaId: "P2" });
    if (!summary.ok) throw new Error(summary.error);
    const [budiRow] = summary.value as { checkinAt: number | null }[];
    expect(budiRow.checkinAt!).toBeLessThanOrEqual(aniOut.timestamp);
    expect(await auditTotal(s)).toBe(before + 3);
  });
});
