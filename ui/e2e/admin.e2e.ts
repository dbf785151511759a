// The administration views end to end: Debian's Chromium against a real
// `gate-station --headless` with a fixture repository over file://, a folder
// standing in for a USB stick (the station's test drive roots), the
// administrator password's digest in the environment, and a command-center
// stand-in over HTTPS whose CA the station trusts for the heartbeat and the
// attendance exchange. Effects are checked through the station's own
// commands and the files in its home, not only on the screen.

import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openBrowser, readCard, typeBurst, type Browser } from "./browser";
import { RunningStation, StationHome, type Envelope, type Fixture } from "./station";

const PASSWORD = "sandi-uji-e2e";

/** A home whose station knows the administrator password and looks at extra drive roots. */
class AdminHome extends StationHome {
  readonly drive = join(this.dir, "drives", "FLASHDISK");
  extra: NodeJS.ProcessEnv = {};

  constructor() {
    super();
    mkdirSync(this.drive, { recursive: true });
  }

  override env(): NodeJS.ProcessEnv {
    return {
      ...super.env(),
      GATE_ADMIN_PASSWORD_SHA256: createHash("sha256").update(PASSWORD).digest("hex"),
      GATE_EXTRA_DRIVE_ROOTS: this.drive,
      ...this.extra,
    };
  }

  /** A bare repository of the small snapshot with this revision, built aside and then moved to `target` at once. */
  repositoryAt(target: string, revision: string): void {
    const aside = join(this.dir, `build-${revision}`);
    execFileSync(process.env.GATE_E2E_FIXTURE!, [aside, "--revision", revision]);
    renameSync(join(aside, "origin.git"), target);
  }

  config(): Record<string, unknown> {
    return JSON.parse(readFileSync(join(this.syncDir, "config.json"), "utf8")) as Record<string, unknown>;
  }
}

/** The command-center stand-in program: its port, its CA and every request it printed. */
class CommandCenter {
  port = 0;
  ca = "";
  readonly requests: { method: string; path: string; authorization: string; body: string }[] = [];
  private buffer = "";

  private constructor(readonly child: ChildProcess) {}

  static async start(): Promise<CommandCenter> {
    const exe = process.env.GATE_E2E_COMMAND_CENTER;
    if (!exe) throw new Error("GATE_E2E_COMMAND_CENTER is not set (run through CTest)");
    const center = new CommandCenter(spawn(exe, [], { stdio: ["ignore", "pipe", "inherit"] }));
    const ready = new Promise<void>((resolve, reject) => {
      center.child.on("exit", () => reject(new Error("the command-center stand-in ended")));
      center.child.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
        center.buffer += chunk;
        let nl: number;
        while ((nl = center.buffer.indexOf("\n")) >= 0) {
          const line = JSON.parse(center.buffer.slice(0, nl));
          center.buffer = center.buffer.slice(nl + 1);
          if ("port" in line) {
            center.port = line.port;
            center.ca = line.ca;
            resolve();
          } else center.requests.push(line);
        }
      });
    });
    await ready;
    return center;
  }

  url(path: string): string {
    return `https://127.0.0.1:${this.port}${path}`;
  }

  stop(): void {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
  }
}

const TELEMETRY_PATH = "/command-center/api/telemetry/gate";
const ATTENDANCE_PATH = "/command-center/api/attendance/gate";

async function until<T>(what: string, probe: () => Promise<T | undefined | null | false>, timeoutMs = 30_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function value<T = Record<string, unknown>>(station: RunningStation, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer: Envelope = await station.invoke(cmd, args);
  if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
  return answer.value as T;
}

type Status = {
  scanner_state: string;
  configured_gate_id: string | null;
  active_revision: string | null;
  active_commit: string | null;
  active_from_disk: boolean;
  last_seeded_from: string | null;
  has_previous_snapshot: boolean;
  pinned_commit: string | null;
};
const status = (s: RunningStation) => value<Status>(s, "get_sync_status");
const auditCounts = (s: RunningStation) => value<{ total: number; unsynced: number }>(s, "get_audit_counts");

/** Fills the administrator password prompt that is open now and confirms it. */
async function unlock(page: Page): Promise<void> {
  const field = page.getByPlaceholder("Password");
  await field.fill(PASSWORD);
  await field.press("Enter");
  await field.waitFor({ state: "detached" });
}

/** Closes the decision dialog that shows a recorded scan. */
async function closeDecision(page: Page): Promise<void> {
  const decision = page.getByRole("dialog", { name: "Hasil verifikasi kartu" });
  await decision.getByRole("button", { name: "Tutup", exact: true }).click();
  await decision.waitFor({ state: "detached" });
}

const consoleHeading = (page: Page, name: RegExp) => page.getByRole("heading", { level: 1, name });

let browser: Browser;
const homes: StationHome[] = [];
const stations: RunningStation[] = [];
let center: CommandCenter | null = null;

beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  for (const s of stations) s.kill();
  center?.stop();
  await browser?.close();
  for (const h of homes) h.remove();
});

async function startStation(home: AdminHome): Promise<RunningStation> {
  const s = await RunningStation.start(home);
  stations.push(s);
  return s;
}

function newHome(): AdminHome {
  const home = new AdminHome();
  homes.push(home);
  return home;
}

/** From "Gate belum siap" through the password into the wizard. */
async function openWizard(page: Page, s: RunningStation): Promise<Locator> {
  await page.goto(s.operatorUrl);
  await page.getByRole("button", { name: "Mulai Setup" }).click();
  await unlock(page);
  const wizard = page.getByRole("dialog", { name: "Pemasangan Gate" });
  await wizard.getByText("Bagaimana mesin ini mendapat data peserta yang pertama?").waitFor();
  return wizard;
}

/**
 * Presses the gate lookup until the gate is confirmed: a background sync pass
 * holds the repository for a moment and the lookup then answers that it is
 * busy, as an operator would see before pressing the button again. Every
 * other answer is kept for the failure message.
 */
async function lookUpGate(form: Locator, button: string, confirmed: string): Promise<void> {
  const answers: string[] = [];
  for (let attempt = 0; attempt < 5; attempt++) {
    // A click is a discrete event: the page has started the lookup (and
    // cleared the previous attempt's alert) by the time it returns.
    await form.getByRole("button", { name: button, exact: true }).click();
    const answer = await until("the lookup's answer", async () => {
      if (await form.getByText(confirmed, { exact: false }).isVisible()) return "confirmed";
      const alert = form.getByRole("alert");
      return (await alert.count()) > 0 && ((await alert.first().textContent()) || "an empty alert");
    }, 90_000).catch(async (e: Error) => {
      // What the form showed instead, for the failure message.
      throw new Error(`${e.message}; the form showed: ${(await form.innerText()).replace(/\s+/g, " ")}`);
    });
    if (answer === "confirmed") return;
    answers.push(answer);
    await new Promise((r) => setTimeout(r, 1_000));
  }
  throw new Error(`the lookup never confirmed the gate: ${answers.join(" | ")}`);
}

async function setRepositoryUrl(wizard: Locator, url: string): Promise<void> {
  await wizard.getByRole("button", { name: "Ubah pengaturan server" }).click();
  await wizard.getByLabel("URL Repository").fill(url);
}

describe("first-run provisioning", () => {
  it("from the server over file://, then re-provisioned to another gate", async () => {
    const home = newHome();
    const fixture: Fixture = home.fixture();
    const s = await startStation(home);
    const page = await browser.context.newPage();
    const wizard = await openWizard(page, s);

    // No disk: the online mode, four steps.
    await wizard.getByText("4 langkah sampai gate siap memindai.").waitFor();
    await wizard.getByRole("button", { name: "Lanjut" }).click();
    await setRepositoryUrl(wizard, fixture.origin);
    await wizard.getByRole("button", { name: "Lanjut" }).click();

    // The discovery lists both gates; the code in another case selects one.
    await wizard.getByText("2 gate tersedia — pilih tempat mesin ini dipasang:").waitFor();
    await wizard.getByLabel("Kode atau Nama Gate").fill("gu");
    await lookUpGate(wizard, "Muat ulang", "Pastikan ini gate tempat mesin dipasang sebelum melanjutkan.");
    await wizard.getByRole("button", { name: "Lanjut" }).click();
    await wizard.getByRole("button", { name: "Simpan & Sinkronkan" }).click();
    await wizard.getByText("Gate siap. Snapshot tervalidasi dan pemindaian sudah bisa dilayani.").waitFor({ timeout: 60_000 });
    await wizard.getByRole("button", { name: "Buka Konsol" }).click();
    await consoleHeading(page, /gerbang utama/i).waitFor();

    expect(home.config()).toMatchObject({ gateId: "G1", gateCode: "GU", repositoryUrl: fixture.origin });
    expect(await status(s)).toMatchObject({ scanner_state: "active", configured_gate_id: "G1", active_revision: fixture.revision });

    // Re-provisioning behind the administrator shortcut: the code finds the other gate.
    await page.keyboard.press("Control+Shift+KeyH");
    await unlock(page);
    const dialog = page.getByRole("dialog", { name: "Provisioning Gate" });
    // The dialog opens with the stored gate's code once it has read the
    // configuration; a code typed before that would be replaced by it.
    await until("the stored gate's code in the dialog", async () => (await dialog.getByLabel("Kode Gate").inputValue()) === "GU");
    await dialog.getByLabel("Kode Gate").fill("au");
    await lookUpGate(dialog, "Cari", "Pastikan ini gate tempat mesin dipasang sebelum menyimpan.");
    await dialog.getByRole("button", { name: "Simpan & Sinkronkan" }).click();
    await dialog.waitFor({ state: "detached" });
    await consoleHeading(page, /aula/i).waitFor({ timeout: 60_000 });

    expect(home.config()).toMatchObject({ gateId: "G2", gateCode: "AU", repositoryUrl: fixture.origin });
    const after = await until("the pass for the new gate", async () => {
      const st = await status(s);
      return st.configured_gate_id === "G2" && st.scanner_state === "active" && st;
    });
    expect(after.active_revision).toBe(fixture.revision);

    // A device reset with nothing recorded: the provisioning dialog follows
    // without a password, on this page that finished the wizard.
    await page.keyboard.press("Control+Shift+KeyD");
    await unlock(page);
    const panel = page.getByRole("dialog", { name: "Diagnostik Access Sync" });
    await panel.getByText("Pemulihan", { exact: true }).click();
    await panel.getByRole("button", { name: "Reset perangkat" }).click();
    await panel.getByText("AU", { exact: true }).last().waitFor();
    await panel.getByRole("button", { name: "Ya, reset perangkat" }).click();
    await page.getByRole("dialog", { name: "Provisioning Gate" }).getByLabel("Kode Gate").waitFor();
    expect(home.config().gateId ?? null).toBeNull();
    expect(existsSync(join(home.syncDir, "repository"))).toBe(false);
    expect(await s.stop()).toBe(0);
    await page.close();
  });

  it("from a folder on a disk, with no server to reach", async () => {
    const home = newHome();
    home.repositoryAt(join(home.drive, "access-sync.git"), "rev-disk-0001");
    const s = await startStation(home);
    const page = await browser.context.newPage();
    const wizard = await openWizard(page, s);

    // The disk was found before anyone chose: the disk mode, five steps.
    await wizard.getByText("1 disk berisi snapshot terdeteksi.", { exact: false }).waitFor();
    await wizard.getByText("5 langkah sampai gate siap memindai.").waitFor();
    await wizard.getByRole("button", { name: "Lanjut" }).click();
    const nowhere = `file://${join(home.dir, "nowhere.git")}`;
    await setRepositoryUrl(wizard, nowhere);
    await wizard.getByRole("button", { name: "Lanjut" }).click();

    await wizard.getByText(join(home.drive, "access-sync.git")).waitFor();
    await wizard.getByRole("button", { name: "Muat", exact: true }).click();
    await wizard.getByText("Objek tersalin dari FLASHDISK — revisi rev-disk-000…. Lanjut untuk memilih gate.").waitFor({ timeout: 60_000 });
    await wizard.getByRole("button", { name: "Lanjut" }).click();

    // The gates come from the copy, said so in the blue note.
    await wizard.getByText("Server tidak dapat dihubungi, jadi daftar gate ini dibaca dari salinan disk (revisi rev-disk-000…).").waitFor();
    await wizard.getByRole("list", { name: "Daftar gate" }).getByRole("button", { name: /Gerbang Utama/ }).click();
    await wizard.getByRole("button", { name: "Lanjut" }).click();
    await wizard.getByRole("button", { name: "Simpan & Sinkronkan" }).click();

    // The activation of the copy closes the wizard straight into the console.
    await consoleHeading(page, /gerbang utama/i).waitFor({ timeout: 60_000 });
    expect(home.config()).toMatchObject({ gateId: "G1", gateCode: "GU", repositoryUrl: nowhere });
    expect(await status(s)).toMatchObject({
      scanner_state: "active",
      active_revision: "rev-disk-0001",
      active_from_disk: true,
      last_seeded_from: join(home.drive, "access-sync.git"),
    });
    expect(await s.stop()).toBe(0);
    await page.close();
  });
});

describe("administration of a provisioned station", () => {
  let home: AdminHome;
  let s: RunningStation;
  let page: Page;
  let fixture: Fixture;

  beforeAll(async () => {
    center = await CommandCenter.start();
    home = newHome();
    fixture = home.fixture({ seed: true });
    writeFileSync(
      join(home.syncDir, "config.json"),
      JSON.stringify({
        ...home.config(),
        telemetryEnabled: true,
        telemetryEndpoint: center.url(TELEMETRY_PATH),
        attendanceSyncEnabled: true,
        attendanceSyncEndpoint: center.url(ATTENDANCE_PATH),
      }),
    );
    home.extra = {
      GATE_TEST_HTTP_CA_FILE: center.ca,
      GATE_TELEMETRY_API_TOKEN: "tele-e2e",
      GATE_ATTENDANCE_API_TOKEN: "att-e2e",
    };
    s = await startStation(home);
    page = await browser.context.newPage();
    await page.goto(s.operatorUrl);
    await consoleHeading(page, /gerbang utama/i).waitFor();
  });
  afterAll(async () => {
    await page?.close();
  });

  const panel = () => page.getByRole("dialog", { name: "Diagnostik Access Sync" });
  async function openPanel(): Promise<Locator> {
    await page.keyboard.press("Control+Shift+KeyD");
    await unlock(page);
    await panel().getByText("Tanpa nilai kredensial, tanpa data pribadi peserta").waitFor();
    return panel();
  }

  it("offers a repository that appears on a drive and applies it with the password", async () => {
    const banner = page.getByRole("region", { name: "Disk sinkronisasi" });
    expect(await banner.count()).toBe(0);
    const disk = join(home.drive, "access-sync.git");
    home.repositoryAt(disk, "rev-offer-0001");

    // The drive watcher looks every 10 s.
    await banner.getByText("Disk sinkronisasi terdeteksi — FLASHDISK").waitFor({ timeout: 30_000 });
    await banner.getByText("Snapshot aktif sekarang: rev-0001…", { exact: false }).waitFor();
    const scans = (await auditCounts(s)).total;
    await banner.getByRole("button", { name: "Terapkan" }).click();

    const prompt = page.getByRole("dialog", { name: "Terapkan snapshot dari disk" });
    // The reader is off under the prompt: a card read after a click on the
    // prompt (the focus then leaves its field) is neither decided nor typed
    // anywhere.
    await prompt.getByPlaceholder("Password").waitFor();
    await prompt.getByRole("heading", { name: "Terapkan snapshot dari disk" }).click();
    await typeBurst(page, "RFID-0001");
    await expect(prompt.getByPlaceholder("Password").inputValue()).resolves.toBe("");
    expect(await page.getByLabel("Pembaca kartu").inputValue()).toBe("");
    await prompt.getByPlaceholder("Password").fill("salah");
    await prompt.getByPlaceholder("Password").press("Enter");
    await prompt.getByText("Password salah.").waitFor();
    expect((await status(s)).last_seeded_from).toBeNull();

    await unlock(page);
    await banner.waitFor({ state: "detached", timeout: 60_000 });
    const after = await status(s);
    expect(after.last_seeded_from).toBe(disk);
    // The copy only spared a download: the server's snapshot stays active.
    expect(after.active_revision).toBe(fixture.revision);
    expect((await auditCounts(s)).total).toBe(scans);
    expect(await page.getByRole("dialog", { name: "Hasil verifikasi kartu" }).count()).toBe(0);
  });

  it("drives each action of the diagnostics panel once", async () => {
    // A newer snapshot on the server, fetched, so a previous one exists to roll back to.
    execFileSync(process.env.GATE_E2E_FIXTURE!, [join(home.dir, "fixture"), "--revision", "rev-0002"]);
    const pass = await value(s, "sync_now");
    expect(pass, JSON.stringify(pass)).toMatchObject({ success: true });
    expect(await status(s)).toMatchObject({ active_revision: "rev-0002", has_previous_snapshot: true });

    let p = await openPanel();

    // Heartbeat, sent and simulated, reaches the stand-in with the token.
    const sentBefore = center!.requests.filter((r) => r.path === TELEMETRY_PATH).length;
    await p.getByRole("button", { name: "Kirim heartbeat sekarang" }).click();
    await p.getByText(/^Terkirim — HTTP 200, status "[a-z]+"\.$/).waitFor();
    await p.getByRole("button", { name: "degraded", exact: true }).click();
    await p.getByText('Terkirim — HTTP 200, status "degraded".').waitFor();
    const beats = await until("both heartbeats at the stand-in", async () => {
      const seen = center!.requests.filter((r) => r.path === TELEMETRY_PATH).slice(sentBefore);
      return seen.length >= 2 && seen;
    });
    expect(beats.every((r) => r.method === "POST" && r.authorization === "Bearer tele-e2e")).toBe(true);
    expect(beats.some((r) => r.body.includes("degraded"))).toBe(true);

    // Attendance exchange.
    await p.getByRole("button", { name: "Sinkronkan kehadiran sekarang" }).click();
    await p.getByText(/^Terkirim \d+, diterima 0 \(baru 0, dibatalkan 0, ditolak 0\)\. Tertunda 0\.$/).waitFor();
    const exchange = await until("the exchange at the stand-in", async () => center!.requests.filter((r) => r.path === ATTENDANCE_PATH).at(-1));
    expect(exchange.authorization).toBe("Bearer att-e2e");
    expect(JSON.parse(exchange.body)).toMatchObject({ gate_id: "G1", device_id: "dev-e2e" });

    // Source probe: the origin reached, its tip the active commit.
    await p.getByRole("button", { name: "Uji semua sumber (utama + mirror)" }).click();
    const active = await status(s);
    await p.getByText(`tip ${active.active_commit!.slice(0, 12)}…`).waitFor();
    await p.getByText(fixture.origin, { exact: true }).last().waitFor();

    // Rollback pins the previous snapshot; "Sinkronkan sekarang" releases it.
    await p.getByRole("button", { name: "Rollback", exact: true }).click();
    await p.getByRole("button", { name: "Ya, pulihkan" }).click();
    await p.getByText("Rollback aktif — sinkronisasi otomatis ditahan", { exact: false }).waitFor();
    const rolled = await status(s);
    expect(rolled.active_revision).toBe("rev-0001");
    expect(rolled.pinned_commit).toBeTruthy();
    await p.getByRole("button", { name: "Sinkronkan sekarang", exact: true }).click();
    await p.getByText("Rollback aktif — sinkronisasi otomatis ditahan", { exact: false }).waitFor({ state: "detached", timeout: 60_000 });
    await until("the release of the pin", async () => {
      const st = await status(s);
      return !st.pinned_commit && st.active_revision === "rev-0002";
    });

    // Binding reset.
    await p.getByText("Pemulihan", { exact: true }).click();
    await p.getByRole("button", { name: "Reset sinkronisasi" }).click();
    await p.getByRole("button", { name: "Ya, reset", exact: true }).click();
    await p.getByRole("button", { name: "Ya, reset", exact: true }).waitFor({ state: "detached" });
    await expect(p.getByRole("alert").count()).resolves.toBe(0);

    // Clear view (no command).
    await p.getByRole("button", { name: "Bersihkan tampilan tabel (view saja)" }).click();
    await p.getByText("Tampilan tabel dibersihkan — data tetap utuh").waitFor();

    // A simulated scan goes through the decision dialog and is recorded.
    const before = await auditCounts(s);
    await p.getByRole("button", { name: /Ani Lestari/ }).click();
    await p.waitFor({ state: "detached" });
    await page.getByText("Ani Lestari").first().waitFor();
    await until("the simulated scan's record", async () => (await auditCounts(s)).total > before.total);
    await closeDecision(page);

    // Purge removes it again.
    p = await openPanel();
    await p.getByRole("button", { name: "Hapus semua data simulasi" }).click();
    await p.getByText(/^[1-9]\d* catatan simulasi dihapus$/).waitFor();
    expect(await auditCounts(s)).toEqual(before);
    await p.getByRole("button", { name: "Tutup diagnostik" }).click();
  });

  it("a single-field save keeps the focus in the provisioning dialog, so Escape still closes it", async () => {
    await page.keyboard.press("Control+Shift+KeyH");
    await unlock(page);
    const dialog = page.getByRole("dialog", { name: "Provisioning Gate" });
    const save = dialog.getByRole("button", { name: "Simpan", exact: true }).first();
    await expect.poll(() => save.isEnabled()).toBe(true);
    await save.click();
    await dialog.getByText("Tersimpan ✓").waitFor();
    expect(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute("aria-label") ?? null)).toBe(
      "Provisioning Gate",
    );
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  it("filters the log viewer by level and by file", async () => {
    await page.keyboard.press("Control+Shift+KeyL");
    await unlock(page);
    const viewer = page.getByRole("dialog", { name: "Log Diagnostik" });
    const rows = () =>
      viewer.locator("li:not([role=separator])").evaluateAll((items) =>
        items.map((li) => {
          const cells = li.querySelectorAll("span");
          return { level: cells[1].textContent, source: cells[3].getAttribute("title") };
        }),
      );
    const shown = async (query: Record<string, unknown>) => {
      const page = await value<{ entries: unknown[] }>(s, "get_diagnostic_log", { limit: 1000, offset: 0, source: null, minLevel: "trace", ...query });
      return page.entries.length;
    };
    await viewer.getByRole("checkbox", { name: "Auto-refresh" }).uncheck();

    // The snapshot's validation logged debug lines, which "≥ info" leaves out.
    await viewer.getByRole("button", { name: "≥ info" }).click();
    await viewer.getByRole("button", { name: "Muat ulang" }).click();
    const info = await shown({ minLevel: "info" });
    expect(info).toBeLessThan(await shown({}));
    await viewer.getByText(`${info} baris ditampilkan ·`).waitFor();
    expect((await rows()).every((r) => ["INFO", "WARN", "ERROR"].includes(r.level!))).toBe(true);

    // It named the file of each of its lines.
    await viewer.getByRole("button", { name: "≥ trace" }).click();
    const file = "gates.json";
    await viewer.getByRole("button", { name: file, exact: true }).click();
    await viewer.getByRole("button", { name: "Muat ulang" }).click();
    const perFile = await shown({ source: file });
    expect(perFile).toBeGreaterThan(0);
    await viewer.getByText(`${perFile} baris ditampilkan ·`).waitFor();
    expect((await rows()).every((r) => r.source === file)).toBe(true);

    await viewer.getByRole("button", { name: "Semua", exact: true }).click();
    await viewer.getByRole("button", { name: "Muat ulang" }).click();
    await viewer.getByText(`${await shown({})} baris ditampilkan ·`).waitFor();
    expect((await rows()).some((r) => r.source === "tanpa file")).toBe(true);
    await viewer.getByRole("button", { name: "Tutup log" }).click();
  });

  it("refuses the device reset while records are unexported and does it after an export", async () => {
    // A card read at the gate, recorded.
    const scanner = page.getByLabel("Pembaca kartu");
    await scanner.waitFor({ state: "attached" });
    const before = await auditCounts(s);
    await readCard(page, fixture.card);
    await until("the check-in's record", async () => (await auditCounts(s)).unsynced > before.unsynced);
    await closeDecision(page);

    let p = await openPanel();
    await p.getByText("Pemulihan", { exact: true }).click();
    await p.getByRole("button", { name: "Reset perangkat" }).click();
    await p.getByRole("button", { name: "Ya, reset perangkat" }).click();
    await p.getByText(/^Masih ada \d+ dari \d+ catatan kehadiran yang belum diekspor\./).waitFor();
    expect(home.config()).toMatchObject({ gateId: "G1" });
    expect(existsSync(join(home.syncDir, "repository"))).toBe(true);
    await p.getByRole("button", { name: "Tutup diagnostik" }).click();

    // The export writes both files and marks the records.
    await page.getByRole("button", { name: "Export rekap kehadiran ke CSV" }).click();
    const result = page.getByRole("dialog", { name: "Rekap tersimpan" });
    await result.waitFor();
    await result.getByRole("button", { name: "Tutup" }).click();
    expect((await auditCounts(s)).unsynced).toBe(0);
    expect(readdirSync(join(home.dir, "home", "Desktop"), { recursive: true }).filter((f) => String(f).endsWith(".csv"))).toHaveLength(2);

    p = await openPanel();
    await p.getByText("Pemulihan", { exact: true }).click();
    await p.getByRole("button", { name: "Reset perangkat" }).click();
    await p.getByRole("button", { name: "Ya, reset perangkat" }).click();
    // This page went straight to the console, so the gate without an id
    // brings back the not-ready screen (a page that went through the wizard
    // gets the provisioning dialog instead: the first-run case).
    await page.getByRole("heading", { name: "Gate belum siap" }).waitFor();
    expect(home.config().gateId ?? null).toBeNull();
    expect(existsSync(join(home.syncDir, "repository"))).toBe(false);
    expect(await status(s)).toMatchObject({ configured_gate_id: null, scanner_state: expect.not.stringMatching(/^active$/) });
    expect(await s.stop()).toBe(0);
  });
});
