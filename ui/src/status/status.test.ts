import { describe, expect, it } from "vitest";
import type { SyncProgress, SyncStatus } from "../ipc/types";
import { syncStatus } from "../test/fixtures";
import { gateHealthChecks, headerValues, healthChipLines, healthSummary, syncIndicatorSentence } from "./health";
import { progressTexts } from "./progress";
import { badgeFor, statusCodeFor } from "./statusCode";

describe("statusCodeFor", () => {
  it.each([
    ["config", "S-01"], ["git", "S-02"], ["schema", "S-03"], ["manifest", "S-04"], ["malformed", "S-05"],
    ["io", "S-06"], ["gate", "S-07"], ["acl", "S-08"], ["participants", "S-09"], ["counts", "S-10"],
    ["path", "S-11"], ["busy", "S-12"], ["internal", "S-13"],
    [null, "S-00"], ["", "S-00"], [undefined, "S-00"], ["network", "S-99"], ["toString", "S-99"],
  ])("%s → %s", (category, code) => {
    expect(statusCodeFor(category)).toBe(code);
  });
});

const failing = { consecutive_failures: 2, last_error_category: "git", last_error_message: "timeout" };
const notActive = { scanner_state: "empty", last_success_at: null };

describe("badgeFor", () => {
  it.each<[string, SyncStatus | null, boolean, ReturnType<typeof badgeFor>]>([
    ["no status", null, false, { code: "S-00", tone: "red" }],
    ["not provisioned", syncStatus({ ...notActive, configured_gate_id: null }), false, { code: "S-01", tone: "red", note: "belum diprovisioning" }],
    ["not active, last category acl", syncStatus({ ...notActive, last_error_category: "acl" }), false, { code: "S-08", tone: "red" }],
    ["not active, no category", syncStatus(notActive), false, { code: "S-00", tone: "red" }],
    ["not active hides nothing behind progress", syncStatus({ ...notActive, last_error_category: "git" }), true, { code: "S-02", tone: "red" }],
    ["suspicious and failing", syncStatus({ suspicious: true, ...failing }), false, { code: "S-20", tone: "red" }],
    ["suspicious during live progress", syncStatus({ suspicious: true }), true, { code: "S-20", tone: "red" }],
    ["failing during live progress", syncStatus(failing), true, null],
    ["failures come before staleness", syncStatus({ ...failing, stale: true }), false, { code: "S-02", tone: "amber" }],
    ["unknown category while failing", syncStatus({ consecutive_failures: 1, last_error_category: "network" }), false, { code: "S-99", tone: "amber" }],
    ["stale", syncStatus({ stale: true }), false, { code: "S-30", tone: "amber" }],
    ["seeded from disk, never synced", syncStatus({ last_success_at: null, active_from_disk: true, last_seeded_at: 1_700_000_000, stale: true }), false, { code: "S-30", tone: "amber" }],
    ["healthy", syncStatus(), false, null],
  ])("%s", (_name, status, live, badge) => {
    expect(badgeFor(status, live)).toEqual(badge);
  });
});

describe("header values", () => {
  it.each<[string, SyncStatus | null, Partial<ReturnType<typeof headerValues>>]>([
    ["absent status", null, { chipLabel: "Fail-closed", chipTone: "red", sourceWord: "Sinkron", lastSync: null, indicatorHealthy: false }],
    ["healthy", syncStatus(), { chipLabel: "Sehat", chipTone: "green", indicatorHealthy: true, qrAccepted: true }],
    ["stale and failing", syncStatus({ stale: true, ...failing }), { chipLabel: "Perlu perhatian", chipTone: "amber", indicatorHealthy: false }],
    ["pinned only is still healthy", syncStatus({ pinned_commit: "b".repeat(40) }), { chipLabel: "Sehat" }],
    [
      "seeded from disk",
      syncStatus({ last_success_at: null, active_from_disk: true, last_seeded_at: 1_699_999_000, stale: true }),
      { sourceWord: "Dari disk", lastSync: 1_699_999_000, chipLabel: "Perlu perhatian", indicatorHealthy: false },
    ],
    ["seeded mark without disk activation", syncStatus({ last_success_at: null, active_from_disk: false, last_seeded_at: 5 }), { sourceWord: "Sinkron", lastSync: null }],
    ["QR flag other than true", syncStatus({ gate_qr_supported: "yes" as unknown as boolean }), { qrAccepted: false }],
  ])("%s", (_name, status, expected) => {
    expect(headerValues(status)).toMatchObject(expected);
  });

  it("the health chip reads each fact on its own line", () => {
    const s = syncStatus({ stale: true, suspicious: true, ...failing, pinned_commit: "c".repeat(40) });
    expect(healthChipLines(s, headerValues(s))).toEqual([
      "Perlu perhatian",
      "Gate belum berhasil menghubungi server melebihi batas kesegaran.",
      "Snapshot ditandai mencurigakan dan tidak diaktifkan.",
      "2 sinkronisasi gagal berturut-turut.",
      "Sinkronisasi otomatis ditahan karena revisi terakhir ditolak.",
      "Kesalahan terakhir: timeout",
      expect.stringMatching(/^Sinkronisasi terakhir berhasil: /),
    ]);
    expect(healthChipLines(null, headerValues(null))).toEqual([
      "Fail-closed",
      "Belum ada snapshot aktif — semua kartu ditolak sampai sinkronisasi berhasil.",
      "Belum pernah sinkron sejak aplikasi dijalankan.",
    ]);
  });

  it.each([
    [true, true, 5, 60, "Sedang menyinkronkan. Sinkronisasi otomatis tiap 60 detik."],
    [false, true, 5, null, "Sinkronisasi terakhir berhasil."],
    [false, false, null, 0, "Belum pernah berhasil sinkron."],
    [false, false, 5, 30, "Sinkronisasi terakhir gagal atau data sudah kedaluwarsa. Sinkronisasi otomatis tiap 30 detik."],
  ])("sync indicator (syncing %s, healthy %s)", (syncing, healthy, last, interval, sentence) => {
    expect(syncIndicatorSentence(syncing, healthy, last, interval)).toBe(sentence);
  });
});

describe("gateHealthChecks", () => {
  const states = (s: SyncStatus | null) => gateHealthChecks(s).map((c) => c.state);

  it("a stale, failing gate: two checks need attention", () => {
    const s = syncStatus({ stale: true, ...failing });
    const checks = gateHealthChecks(s);
    expect(checks.map((c) => c.label)).toEqual([
      "Snapshot aktif", "Kontak server", "Sinkronisasi terakhir", "Data terakhir berubah", "Integritas snapshot", "Sinkron otomatis",
    ]);
    expect(states(s)).toEqual(["ok", "warn", "warn", "ok", "ok", "ok"]);
    expect(checks[0].detail).toBe("1.234 peserta, 1.300 entri ACL");
    expect(checks[1].detail).toBe("Belum berhasil menghubungi server melebihi batas; gate melayani data tersimpan.");
    expect(checks[2].detail).toBe("2 kali gagal berturut-turut — timeout");
    expect(checks[3].detail).toBe("2 menit lalu — revisi rev-2024");
    expect(healthSummary(checks)).toEqual({ ok: false, text: "2 dari 6 pemeriksaan perlu perhatian." });
  });

  it("a healthy gate passes every check", () => {
    const checks = gateHealthChecks(syncStatus({ poll_interval_seconds: 45 }));
    expect(states(syncStatus())).toEqual(Array(6).fill("ok"));
    expect(checks[1].detail).toBe("Terhubung; sinkronisasi berjalan tiap 45 detik.");
    expect(checks[2].detail).toBe("Berhasil tanpa kegagalan beruntun.");
    expect(checks[5].detail).toBe("Berjalan tiap 45 detik.");
    expect(healthSummary(checks)).toEqual({ ok: true, text: "Semua pemeriksaan aman." });
  });

  it("an absent status fails the snapshot check and reads the interval as 60", () => {
    const checks = gateHealthChecks(null);
    expect(checks.map((c) => c.state)).toEqual(["fail", "ok", "ok", "ok", "ok", "ok"]);
    expect(checks[0].detail).toBe("Belum ada snapshot; semua kartu ditolak.");
    expect(checks[3].detail).toBe("Tidak ada data untuk dinilai.");
    expect(checks[5].detail).toBe("Berjalan tiap 60 detik.");
  });

  it("suspicious and pinned; failures without a message; no revision", () => {
    const s = syncStatus({ suspicious: true, pinned_commit: "d".repeat(40), consecutive_failures: 1, active_revision: null });
    const checks = gateHealthChecks(s);
    expect(states(s)).toEqual(["ok", "ok", "warn", "ok", "warn", "warn"]);
    expect(checks[2].detail).toBe("1 kali gagal berturut-turut");
    expect(checks[3].detail).toBe("2 menit lalu — revisi —");
    expect(checks[4].detail).toBe("Snapshot ditandai mencurigakan dan tidak diaktifkan.");
    expect(checks[5].detail).toBe("Ditahan karena revisi terakhir ditolak.");
  });
});

describe("progress texts", () => {
  const p = (over: Partial<SyncProgress>): SyncProgress => ({
    phase: "fetch", received_bytes: 0, received_objects: 0, indexed_objects: 0, total_objects: 0, done: false, ...over,
  });
  it.each<[SyncProgress, Partial<ReturnType<typeof progressTexts>>]>([
    [p({}), { heading: "Sinkronisasi", amount: "", ratio: null, line: "Menghubungi server…" }],
    [p({ phase: "seed" }), { heading: "Menyalin dari disk", line: "Membaca disk…", stallNote: "Tidak ada data terbaca. Pastikan disknya masih terpasang." }],
    [p({ phase: "checkout", received_objects: 120, total_objects: 480 }), { heading: "Menerapkan berkas", amount: "120 berkas · 25%", ratio: 0.25, line: "120 / 480 berkas" }],
    [
      p({ phase: "clone", received_bytes: 5 * 1048576, received_objects: 1500, total_objects: 3000, indexed_objects: 1200 }),
      { heading: "Unduh awal", amount: "5.0 MB · 50%", line: "1.500 / 3.000 objek · 1.200 terindeks" },
    ],
    [p({ received_objects: 10, total_objects: 5 }), { ratio: 1, amount: " · 100%" }],
    [p({ received_objects: 7 }), { ratio: null, line: "7 objek" }],
  ])("%o", (progress, expected) => {
    expect(progressTexts(progress)).toMatchObject(expected);
  });
});
